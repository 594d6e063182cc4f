/*
 * Turns the bytes of a BMP file into an 8-bit RGB or RGBA image whose first row is the top one.
 * The header checks run first and settle size, depth, compression, channel masks and palette; the
 * output buffer is allocated only after the decoded size is accepted. From there RLE data goes
 * through its own command loop, while every other layout is read row by row at a fixed stride.
 * Both paths place pixels through the same two lambdas, which handle row order and palette lookup.
 * The byte reader does not check bounds itself, so each read relies on an earlier range check.
 */
#include "bmp_decode.h"

#include <array>
#include <bit>
#include <string>

namespace quillmar::resources::detail {

namespace {

// BITMAPINFOHEADER compression values.
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

Status bad(const std::string& what) { return Status::InvalidArgument("BMP: " + what); }

// Little-endian reads at absolute file offsets. `has` subtracts instead of adding `at + n`, so a
// huge offset or length cannot wrap round and pass; the `u` readers check nothing, so call `has`
// first.
struct Reader {
  std::string_view d;
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= d.size() && n <= d.size() - at; }
  std::uint32_t u8(std::size_t at) const { return static_cast<unsigned char>(d[at]); }
  std::uint32_t u16(std::size_t at) const { return u8(at) | u8(at + 1) << 8; }
  std::uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
};

// One channel of a bit-field pixel, scaled to 8 bits.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  // For the mask 0x03E0 the shift is 5 and `max` is 31. A zero mask returns early and leaves `max`
  // at 0, which `get` tests before dividing.
  explicit Field(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  std::uint8_t get(std::uint32_t px) const {
    if (max == 0) return 0;
    // Adding `max / 2` rounds to the nearest value: 16 in a 5-bit channel gives (16 * 255 + 15) /
    // 31 = 132.
    return static_cast<std::uint8_t>((((px & mask) >> shift) * 255 + max / 2) / max);
  }
};

}  // namespace

Result<DecodedImage> decode_bmp(std::string_view data) {
  const Reader r{data};
  if (!r.has(0, 18)) return bad("the file header is cut short");
  const std::uint32_t pixel_offset = r.u32(10), header = r.u32(14);
  const bool core = header == 12;
  if (!core && header < 40) return bad("unsupported header size " + std::to_string(header));
  // This one check covers the fixed fields read below: a 12-byte header ends at offset 26, and one
  // of 40 bytes or more reaches at least 54.
  if (!r.has(14, header)) return bad("the info header is cut short");

  // 64 bits wide so that the smallest 32-bit height, -2147483648, can be negated below.
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = kRgb, colours = 0;
  if (core) {
    width = r.u16(18), height = r.u16(20), bpp = r.u16(24);
  } else {
    width = static_cast<std::int32_t>(r.u32(18));
    height = static_cast<std::int32_t>(r.u32(22));
    bpp = r.u16(28), compression = r.u32(30), colours = r.u32(46);
  }
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (width <= 0 || height <= 0) return bad("the picture has a side of 0 or below");
  if (top_down && (compression == kRle8 || compression == kRle4)) return bad("a top-down picture cannot be RLE-coded");
  const bool paletted = bpp <= 8;
  switch (bpp) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return bad("unsupported depth of " + std::to_string(bpp) + " bits");
  }
  if ((compression == kRle8 && bpp != 8) || (compression == kRle4 && bpp != 4) ||
      ((compression == kBitFields || compression == kAlphaBitFields) && bpp != 16 && bpp != 32) ||
      (compression != kRgb && compression != kRle8 && compression != kRle4 && compression != kBitFields &&
       compression != kAlphaBitFields)) {
    return bad("unsupported compression " + std::to_string(compression) + " at " + std::to_string(bpp) + " bits");
  }

  // Bit fields: the masks follow a 40-byte header, or sit inside a larger one.
  std::uint32_t masks[4] = {0, 0, 0, 0};
  bool alpha = false;
  if (compression == kBitFields || compression == kAlphaBitFields) {
    // Offset 54 is 14 + 40, so the masks are found at the same place whether they follow a 40-byte
    // header or belong to a longer one. A fourth mask of zero still yields an RGB picture.
    const std::size_t n = compression == kAlphaBitFields || header >= 56 ? 4 : 3;
    if (!r.has(54, n * 4)) return bad("the bit masks are cut short");
    for (std::size_t i = 0; i < n; ++i) masks[i] = r.u32(54 + 4 * i);
    alpha = masks[3] != 0;
  } else if (bpp == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (bpp == 32) {
    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;  // the fourth byte is padding
  }

  std::array<std::array<std::uint8_t, 3>, 256> palette{};
  if (paletted) {
    const std::uint32_t max_colours = 1u << bpp;
    // The cap keeps the fill loop inside the 256-entry table; a count of 0 means the full set, 16
    // colours at 4 bits.
    if (colours == 0 || colours > max_colours) colours = max_colours;
    const std::size_t entry = core ? 3 : 4, at = 14 + header;
    // A palette cut short keeps the entries it has; the rest stay black.
    for (std::uint32_t i = 0; i < colours && r.has(at + i * entry, 3); ++i) {
      // Palette entries are stored blue, green, red, hence the reversed offsets.
      palette[i] = {static_cast<std::uint8_t>(r.u8(at + i * entry + 2)),
                    static_cast<std::uint8_t>(r.u8(at + i * entry + 1)),
                    static_cast<std::uint8_t>(r.u8(at + i * entry))};
    }
  }

  const PixelType type = alpha ? PixelType::kRGBA8 : PixelType::kRGB8;
  const std::uint32_t channels = alpha ? 4 : 3;
  if (std::string refusal =
          decoded_size_refusal(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), channels);
      !refusal.empty()) {
    return bad(refusal);
  }
  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  DecodedImage img;
  img.width = w, img.height = h, img.type = type;
  img.share = reserve_decoded(w, h, channels);
  // Pixels that an RLE stream never reaches keep these zeros; they do not take palette entry 0.
  img.samples8.assign(static_cast<std::size_t>(w) * h * channels, 0);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {  // y counted from the stored first row
    // Bottom-up files store the last row first: with h = 3, stored row 0 lands in output row 2.
    const std::uint32_t out_y = top_down ? y : h - 1 - y;
    return img.samples8.data() + (static_cast<std::size_t>(out_y) * w + x) * channels;
  };
  auto put_index = [&](std::uint32_t x, std::uint32_t y, std::uint32_t index) {
    std::uint8_t* p = pixel(x, y);
    const auto& c = palette[index & 0xFF];
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
  };

  if (compression == kRle8 || compression == kRle4) {
    std::size_t at = pixel_offset;
    std::uint32_t x = 0, y = 0;
    for (;;) {
      if (!r.has(at, 2)) return bad("the RLE data is cut short");
      const std::uint32_t count = r.u8(at), value = r.u8(at + 1);
      at += 2;
      if (count > 0) {  // a run of one index, or two alternating nibbles
        // A run that passes the right edge is cut there, not wrapped; `x` goes back to 0 only at
        // an end-of-line command.
        for (std::uint32_t i = 0; i < count && x < w; ++i, ++x) {
          if (y < h) put_index(x, y, compression == kRle8 ? value : (i % 2 == 0 ? value >> 4 : value & 15));
        }
        continue;
      }
      if (value == 0) {  // end of line
        x = 0, ++y;
      } else if (value == 1) {  // end of picture
        break;
      } else if (value == 2) {  // skip right and down; skipped pixels stay black
        if (!r.has(at, 2)) return bad("the RLE data is cut short");
        x += r.u8(at), y += r.u8(at + 1);
        at += 2;
      } else {  // `value` literal indices, padded to a 16-bit boundary
        // Five 4-bit indices take 3 bytes, and the odd count adds one byte of padding, so `at`
        // moves by 4. It moves by the full length even when the row's edge cuts the pixels short.
        const std::size_t bytes = compression == kRle8 ? value : (value + 1) / 2;
        if (!r.has(at, bytes)) return bad("the RLE data is cut short");
        for (std::uint32_t i = 0; i < value && x < w; ++i, ++x) {
          const std::uint32_t b = r.u8(at + (compression == kRle8 ? i : i / 2));
          if (y < h) put_index(x, y, compression == kRle8 ? b : (i % 2 == 0 ? b >> 4 : b & 15));
        }
        at += bytes + (bytes & 1);
      }
      // Leaving once the last row is done means a stream without an end-of-picture command is
      // still accepted.
      if (y >= h) break;
    }
    return img;
  }

  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, which gives a stride of 16. The
  // check after it covers all rows at once, so the loops below read without further checks.
  const std::uint64_t stride = (static_cast<std::uint64_t>(w) * bpp + 31) / 32 * 4;
  if (!r.has(pixel_offset, stride * h)) return bad("the pixel data is cut short");
  const Field fields[4] = {Field(masks[0]), Field(masks[1]), Field(masks[2]), Field(masks[3])};
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::size_t row = pixel_offset + static_cast<std::size_t>(stride * y);
    for (std::uint32_t x = 0; x < w; ++x) {
      if (paletted) {
        const std::size_t bit = static_cast<std::size_t>(x) * bpp;
        const std::uint32_t byte = r.u8(row + bit / 8);
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 starts at bit 8 and shifts
        // byte 1 by 4; x = 3 starts at bit 12 and shifts it by 0.
        put_index(x, y, (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1));
        continue;
      }
      std::uint8_t* p = pixel(x, y);
      if (bpp == 24) {
        const std::size_t at = row + static_cast<std::size_t>(x) * 3;
        p[0] = static_cast<std::uint8_t>(r.u8(at + 2)), p[1] = static_cast<std::uint8_t>(r.u8(at + 1)),
        p[2] = static_cast<std::uint8_t>(r.u8(at));
        continue;
      }
      const std::uint32_t px =
          bpp == 16 ? r.u16(row + static_cast<std::size_t>(x) * 2) : r.u32(row + static_cast<std::size_t>(x) * 4);
      // Without an alpha mask `channels` is 3, so the fourth field is not used.
      for (std::uint32_t c = 0; c < channels; ++c) p[c] = fields[c].get(px);
    }
  }
  return img;
}

}  // namespace quillmar::resources::detail
