/*
 * Turns the bytes of an encoded picture into one buffer of uncompressed samples. The leading bytes
 * choose the decoder; when that route fails and the data carries a HEIF brand, the platform's HEIF
 * decoder is tried. The JPEG, PNG, GIF and WebP paths share one allocation step, which checks the
 * size limit and takes a share of the decode budget before the buffer exists. GIF and WebP files
 * give their first image alone, placed on the full canvas.
 */
#include "quillmar/resources/image_decode.h"

#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include "bmp_decode.h"
#include "jpeg_codec.h"
#include "quillmar/platform/heif_decode.h"

namespace quillmar::resources {

std::uint32_t channel_count(PixelType type) {
  switch (type) {
    case PixelType::kL8:
    case PixelType::kL16:
      return 1;
    case PixelType::kLA8:
    case PixelType::kLA16:
      return 2;
    case PixelType::kRGB8:
    case PixelType::kRGB16:
      return 3;
    case PixelType::kRGBA8:
    case PixelType::kRGBA16:
      return 4;
  }
  return 4;
}

// Decides which buffer holds the picture: samples16 for these types, samples8 for the rest.
bool is_16_bit(PixelType type) {
  return type == PixelType::kL16 || type == PixelType::kLA16 || type == PixelType::kRGB16 || type == PixelType::kRGBA16;
}

// Returns an empty string when the picture fits. The first comparison bounds width * height, so
// the second cannot overflow; bytes_per_pixel must not be 0. If the limit were 100 bytes, 10 x 5
// at 3 bytes would pass the first test (5 > 10 is false) and fail the second (50 > 33). A zero
// side passes.
std::string decoded_size_refusal(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  // Sides are at most 32 bits each, so the product of all three fits once checked in steps.
  const bool over =
      width != 0 && height != 0 &&
      (height > kMaxDecodedImageBytes / width || width * height > kMaxDecodedImageBytes / bytes_per_pixel);
  if (!over) return "";
  return "image of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels is larger than the decoding limit of " + std::to_string(kMaxDecodedImageBytes) + " bytes";
}

// Multiplies without a check, so it may be called only after decoded_size_refusal has returned an
// empty string for the same numbers.
DecodedShare reserve_decoded(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  return DecodedShare(decode_budget().acquire(width * height * bytes_per_pixel));
}

namespace {

Status refuse(std::string text) { return Status::InvalidArgument(std::move(text)); }

// Sides and type known: the buffer of the picture, or the limit's refusal.
Status allocate(DecodedImage& img, std::uint64_t width, std::uint64_t height, PixelType type) {
  const std::uint64_t channels = channel_count(type), sample = is_16_bit(type) ? 2 : 1;
  // The refusal must come first because the reservation below relies on its bounds, and the
  // reservation comes before the buffer so that memory is accounted for before it is taken.
  if (std::string r = decoded_size_refusal(width, height, channels * sample); !r.empty()) return refuse(r);
  img.share = reserve_decoded(width, height, channels * sample);
  img.width = static_cast<std::uint32_t>(width);
  img.height = static_cast<std::uint32_t>(height);
  img.type = type;
  // Counts samples, not bytes: a 10 x 10 picture in kRGBA16 has 400 samples and takes 800 bytes.
  const std::size_t n = static_cast<std::size_t>(width * height * channels);
  if (sample == 2) {
    img.samples16.assign(n, 0);
  } else {
    // The zero fill matters: the GIF and WebP decoders leave uncovered pixels untouched and rely
    // on them being fully transparent.
    img.samples8.assign(n, 0);
  }
  return Status::Ok();
}

Result<DecodedImage> decode_jpeg(std::string_view data) {
  DecodedImage img;
  std::size_t offset = 0, stride = 0;
  detail::JpegRows rows;
  // Must run before the first row, as it sets the stride and makes the buffer that the row
  // callback writes to. Its status carries a size refusal back to the row decoder.
  rows.begin = [&](std::uint32_t w, std::uint32_t h, PixelType type) {
    stride = static_cast<std::size_t>(w) * channel_count(type);
    return allocate(img, w, h, type);
  };
  // Appends rows in the order they arrive, so they must come from top to bottom and number no more
  // than the height given to begin. The stride serves as a byte count because the rows go into the
  // 8-bit buffer.
  rows.row = [&](const std::uint8_t* row) {
    std::memcpy(img.samples8.data() + offset, row, stride);
    offset += stride;
  };
  QM_TRY(detail::decode_jpeg_rows(data, rows));
  return img;
}

// ---- PNG (libpng, which reports failures by jumping back to the call)

struct PngRead {
  std::string_view data;
  std::size_t pos = 0;
  // The text libpng gave for its own failure, kept here because the jump abandons the frames in
  // between.
  std::string error;
  // A refusal made by run_png itself, such as the size limit; decode_png reports it in preference
  // to the libpng text.
  Status stop;
};

// libpng requires that an error handler does not return. The message is copied before the jump,
// which lands at the setjmp in run_png.
void png_fail(png_structp png, png_const_charp message) {
  static_cast<PngRead*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}
// Warnings are dropped and decoding goes on.
void png_quiet(png_structp, png_const_charp) {}
void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when all n bytes are there. pos never
  // passes the size, which keeps the subtraction from wrapping.
  if (r->data.size() - r->pos < n) png_error(png, "the data ends before the image does");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

// Reads the whole picture, returning false with the reason in r. The image and the row list belong
// to the caller because a jump out of libpng runs no destructors on its way.
bool run_png(png_structp png, png_infop info, PngRead* r, DecodedImage* img, std::vector<png_bytep>* rows) {
  // The first pass yields 0 and goes on. A later libpng error comes back here with 1, so this must
  // stand before the other libpng calls.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, r, png_read_bytes);
  // Sides are not limited beyond the decoded size; lift the library's own default.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_set_expand(png);  // palette to RGB, low depths to 8 bits, tRNS to alpha
  png_set_swap(png);    // 16-bit samples in host order (the format stores them big-endian)
  png_set_interlace_handling(png);
  // Applies the transformations requested above to the header information. The size, channels and
  // depth must be read after it: a palette picture then reports 3 channels, or 4 with
  // transparency, instead of 1.
  png_read_update_info(png, info);
  const std::uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info), depth = png_get_bit_depth(png, info);
  static constexpr PixelType k8[] = {PixelType::kL8, PixelType::kLA8, PixelType::kRGB8, PixelType::kRGBA8};
  static constexpr PixelType k16[] = {PixelType::kL16, PixelType::kLA16, PixelType::kRGB16, PixelType::kRGBA16};
  // The channel count indexes the tables above, less one: 3 channels at depth 16 pick k16[2],
  // which is kRGB16. Other layouts have no pixel type.
  if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) {
    r->stop = refuse("unsupported PNG sample layout");
    return false;
  }
  r->stop = allocate(*img, w, h, depth == 16 ? k16[channels - 1] : k8[channels - 1]);
  if (!r->stop.ok()) return false;
  // Counted in samples, so it suits both buffers: a 16-bit RGBA row 10 pixels wide has 40 samples,
  // and the pointer arithmetic on samples16 turns that into 80 bytes. The buffer must not be
  // resized once these row pointers are taken.
  const std::size_t stride = static_cast<std::size_t>(w) * static_cast<std::size_t>(channels);
  rows->resize(h);
  for (std::uint32_t y = 0; y < h; ++y) {
    (*rows)[y] = depth == 16 ? reinterpret_cast<png_bytep>(img->samples16.data() + stride * y)
                             : img->samples8.data() + stride * y;
  }
  png_read_image(png, rows->data());
  // Reads on to the end chunk, so data cut off after the last row still fails the decode.
  png_read_end(png, nullptr);
  return true;
}

Result<DecodedImage> decode_png(std::string_view data) {
  PngRead r{data};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_fail, png_quiet);
  if (png == nullptr) return Status::Error("libpng: out of memory");
  png_infop info = png_create_info_struct(png);
  DecodedImage img;
  std::vector<png_bytep> rows;
  // A null info skips the read and leaves both r.stop and r.error unset, which the last line
  // reports as out of memory.
  const bool ok = info != nullptr && run_png(png, info, &r, &img, &rows);
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (ok) return img;
  if (!r.stop.ok()) return r.stop;
  return refuse(r.error.empty() ? "libpng: out of memory" : r.error);
}

// ---- GIF (giflib): the first image, placed on the logical screen, the rest transparent

struct GifSource {
  std::string_view data;
  std::size_t pos = 0;
};

int gif_read_bytes(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  // At the end of the data this gives fewer bytes than asked, down to 0; giflib takes a short read
  // as its error.
  const std::size_t take = std::min(static_cast<std::size_t>(n), s->data.size() - s->pos);
  std::memcpy(out, s->data.data() + s->pos, take);
  s->pos += take;
  return static_cast<int>(take);
}

Status gif_error(int code) {
  // giflib returns null for a code it does not know, hence the numbered text.
  const char* text = GifErrorString(code);
  return refuse(text != nullptr ? text : "GIF error " + std::to_string(code));
}

struct GifClose {
  void operator()(GifFileType* g) const {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  }
};

// Walks the records until the first image, collecting a transparent index from extensions on the
// way, and returns from inside the loop. Later images are not read.
Result<DecodedImage> decode_gif(std::string_view data) {
  GifSource src{data};
  int code = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&src, gif_read_bytes, &code));
  if (!gif) return gif_error(code);
  // Pixel indices run from 0 to 255, so -1 matches none and every pixel is drawn.
  int transparent = -1;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return gif_error(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) return refuse("the GIF holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &ext_code, &ext) == GIF_ERROR) return gif_error(gif->Error);
      // ext[0] is the block's length, so at least 4 means ext[4] exists. Bit 0 of the flags in
      // ext[1] says whether ext[4], the transparent index, is in use.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1) != 0)
        transparent = ext[4];
      // The remaining sub-blocks must be drained before the next record can be read; giflib sets
      // ext to null after the last.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return gif_error(gif->Error);
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_error(gif->Error);
    const GifImageDesc& desc = gif->Image;
    // An image's own colour table takes precedence over the one shared by the file.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return refuse("the GIF image has no colour table");
    const std::uint32_t fw = static_cast<std::uint32_t>(desc.Width), fh = static_cast<std::uint32_t>(desc.Height);
    std::uint32_t cw = static_cast<std::uint32_t>(gif->SWidth), ch = static_cast<std::uint32_t>(gif->SHeight);
    // A logical screen without a size falls back to the size of the image.
    if (cw == 0 || ch == 0) cw = fw, ch = fh;
    DecodedImage img;
    QM_TRY(allocate(img, cw, ch, PixelType::kRGBA8));
    std::vector<GifPixelType> line(fw);
    // Draws one decoded line and clips it to the screen. With a screen 10 wide and Left 8, a line
    // of 5 pixels draws x 0 and 1 at columns 8 and 9 and skips the rest.
    auto put_row = [&](std::uint32_t y) {
      const std::uint64_t cy = static_cast<std::uint64_t>(desc.Top) + y;
      if (cy >= ch) return;
      for (std::uint32_t x = 0; x < fw; ++x) {
        const std::uint64_t cx = static_cast<std::uint64_t>(desc.Left) + x;
        // A skipped transparent pixel keeps its zeroed samples, alpha included.
        if (cx >= cw || line[x] == transparent) continue;
        std::uint8_t* px = img.samples8.data() + (cy * cw + cx) * 4;
        // An index past the colour table keeps the zero colour and still gets full alpha below, so
        // it comes out as opaque black.
        if (line[x] < map->ColorCount) {
          const GifColorType& c = map->Colors[line[x]];
          px[0] = c.Red, px[1] = c.Green, px[2] = c.Blue;
        }
        px[3] = 255;
      }
    };
    // Interlaced lines are stored in four passes. For 10 rows they arrive as 0, 8, then 4, then 2,
    // 6, then 1, 3, 5, 7, 9; y is thus the row on screen, not the position in the file.
    static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int p = 0; p < passes; ++p) {
      const std::uint32_t start = desc.Interlace ? kStart[p] : 0, step = desc.Interlace ? kStep[p] : 1;
      for (std::uint32_t y = start; y < fh; y += step) {
        // Lines that put_row will clip are still decoded, since the compressed stream can only be
        // read in order.
        if (fw > 0 && DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) == GIF_ERROR)
          return gif_error(gif->Error);
        put_row(y);
      }
    }
    return img;
  }
}

// ---- WebP (libwebp with its demuxer): the first frame, on the canvas

struct DemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

Result<DecodedImage> decode_webp(std::string_view data) {
  WebPData webp{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
  std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&webp));
  if (!demux) return refuse("WebP: the container does not parse");
  WebPIterator frame;
  // Frames are numbered from 1. Once this succeeds the iterator must be released, which is why
  // later failures are gathered in st instead of returning at once.
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return refuse("WebP: the file holds no frame");
  const std::uint32_t cw = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t ch = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  const bool whole = frame.x_offset == 0 && frame.y_offset == 0 && static_cast<std::uint32_t>(frame.width) == cw &&
                     static_cast<std::uint32_t>(frame.height) == ch;
  // A frame that does not cover the canvas needs alpha even if it has none itself, so that the
  // area around it can stay transparent.
  const bool alpha = frame.has_alpha != 0 || !whole;
  const std::uint32_t channels = alpha ? 4 : 3;
  DecodedImage img;
  Status st = allocate(img, cw, ch, alpha ? PixelType::kRGBA8 : PixelType::kRGB8);
  // These bounds must hold before the write position below is computed from the offsets.
  if (st.ok() && frame.x_offset + frame.width > static_cast<int>(cw))
    st = refuse("WebP: the frame lies outside the canvas");
  if (st.ok() && frame.y_offset + frame.height > static_cast<int>(ch))
    st = refuse("WebP: the frame lies outside the canvas");
  if (st.ok()) {
    const std::size_t stride = static_cast<std::size_t>(cw) * channels;
    // Byte position of the frame's top left pixel. On a 10 x 10 canvas with 4 channels, a frame at
    // x 2, y 3 starts at 3 * 40 + 2 * 4 = 128, leaving a room of 400 - 128 = 272 bytes. Passing
    // the canvas stride makes each decoded row land under the one before.
    std::uint8_t* at = img.samples8.data() + static_cast<std::size_t>(frame.y_offset) * stride +
                       static_cast<std::size_t>(frame.x_offset) * channels;
    const std::size_t room = img.samples8.size() - static_cast<std::size_t>(at - img.samples8.data());
    const auto* ok =
        alpha ? WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, at, room, static_cast<int>(stride))
              : WebPDecodeRGBInto(frame.fragment.bytes, frame.fragment.size, at, room, static_cast<int>(stride));
    if (ok == nullptr) st = refuse("WebP: the frame does not decode");
  }
  // Released after decoding, which reads the frame's bytes through the iterator.
  WebPDemuxReleaseIterator(&frame);
  if (!st.ok()) return st;
  return img;
}

Result<DecodedImage> decode_known(std::string_view data) {
  switch (sniff_image_format(data)) {
    case ImageFormat::kJpeg:
      return decode_jpeg(data);
    case ImageFormat::kPng:
      return decode_png(data);
    case ImageFormat::kGif:
      return decode_gif(data);
    case ImageFormat::kWebp:
      return decode_webp(data);
    case ImageFormat::kBmp:
      return detail::decode_bmp(data);
    case ImageFormat::kUnknown:
      break;
  }
  return refuse("the image format could not be determined");
}

bool is_heif_brand(std::string_view b) {
  for (std::string_view brand : {"heic", "heif", "heix", "hevc", "mif1", "msf1"}) {
    if (b == brand) return true;
  }
  return false;
}

}  // namespace

// Each test checks the length first, so short or empty data ends as kUnknown. RIFF is shared with
// other formats such as WAV, hence the second look at bytes 8 to 11.
ImageFormat sniff_image_format(std::string_view d) {
  if (d.size() >= 3 && d.substr(0, 3) == "\xFF\xD8\xFF") return ImageFormat::kJpeg;
  if (d.size() >= 8 && d.substr(0, 8) == "\x89PNG\r\n\x1A\n") return ImageFormat::kPng;
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return ImageFormat::kGif;
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return ImageFormat::kWebp;
  if (d.size() >= 2 && d.substr(0, 2) == "BM") return ImageFormat::kBmp;
  return ImageFormat::kUnknown;
}

// Looks at the leading "ftyp" box: its size in bytes 0 to 3, the major brand at 8, and a list of
// compatible brands from 16 on. The four bytes at 12 are a version and are skipped.
bool has_heif_brand(std::string_view d) {
  if (d.size() < 12 || d.substr(4, 4) != "ftyp") return false;
  if (is_heif_brand(d.substr(8, 4))) return true;
  const auto* u = reinterpret_cast<const unsigned char*>(d.data());
  const std::uint64_t box =
      (std::uint64_t{u[0]} << 24) | (std::uint64_t{u[1]} << 16) | (std::uint64_t{u[2]} << 8) | u[3];
  // The box may claim more than the data holds, so the smaller of the two ends the search. A size
  // of 24 tests the brands at 16 and 20; a bound under 20 has no room for one.
  const std::uint64_t bound = std::min<std::uint64_t>(d.size(), box);
  if (bound < 20) return false;
  for (std::uint64_t at = 16; at + 4 <= bound; at += 4) {
    if (is_heif_brand(d.substr(static_cast<std::size_t>(at), 4))) return true;
  }
  return false;
}

Result<DecodedImage> decode_image(std::string_view data) {
  auto first = decode_known(data);
  if (first.ok()) return first;
  // Kept so that a failed fallback still reports what the first decoder said.
  const std::string text = "画像デコードエラー: " + first.status().message();
  if (!has_heif_brand(data)) return refuse(text);
  auto heif = os::decode_heif_rgba(data, kMaxDecodedImageBytes);
  if (!heif.ok()) return refuse(text + "（HEIC/HEIF WICフォールバックも失敗: " + heif.status().message() + "）");
  DecodedImage img;
  img.width = heif->width;
  img.height = heif->height;
  img.type = PixelType::kRGBA8;
  // The HEIF decoder sizes its own buffer: its share is taken once the picture exists.
  img.share = DecodedShare(decode_budget().acquire(heif->rgba.size()));
  // The move empties heif->rgba, so the budget share above has to read its size first.
  img.samples8 = std::move(heif->rgba);
  return img;
}

}  // namespace quillmar::resources
