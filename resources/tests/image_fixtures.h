/*
 * Builds small encoded images in memory and returns each one as a std::string holding the bytes of
 * the file. The JPEG and PNG builders ask a Pixel callback for the samples of each position, while
 * the GIF, animated WebP and HEIF builders take plain colour lists. put_le and put_be append
 * fixed-width integers for the parts laid out by hand: the EXIF block, the header-only PNG and the
 * BMP. PNG, GIF and HEIF output arrives through callbacks that append to the string; JPEG and WebP
 * output is copied out of a library buffer that is then freed.
 */
#pragma once
// Small images for the decoder and thumbnail tests, made here with the same libraries the
// program decodes with (and libwebpmux, libheif for animated WebP, HEIC and AVIF), BMP
// written byte by byte.
#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmar::resources::fixtures {

using Pixel = std::function<std::vector<int>(std::uint32_t x, std::uint32_t y)>;

// The returned function keeps its own copy of `v`, so it may outlive the argument. `v` needs at
// least as many entries as the image has channels, since the builders index it by channel.
inline Pixel solid(std::vector<int> v) {
  return [v](std::uint32_t, std::uint32_t) { return v; };
}

// Appends the low `n` bytes of `v`, least significant first: put_le(s, 8, 4) adds 08 00 00 00.
inline void put_le(std::string& s, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Most significant byte first, as JPEG segment lengths and PNG chunk fields need: put_be(s, 34, 2)
// adds 00 22.
inline void put_be(std::string& s, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A JPEG of 1 or 3 components at quality 95.
inline std::string jpeg(std::uint32_t w, std::uint32_t h, int components, const Pixel& px) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The library allocates `out` and settles `size` when compression finishes, so both are read
  // only after jpeg_finish_compress, and the buffer is released with free.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w, c.image_height = h, c.input_components = components;
  // The input colour space has to be set before jpeg_set_defaults, which derives the file's colour
  // space and component setup from it.
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(std::size_t{w} * components);
  // next_scanline is advanced by jpeg_write_scanlines, so it serves as both the loop counter and
  // the y given to `px`.
  while (c.next_scanline < h) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto v = px(x, c.next_scanline);
      for (int k = 0; k < components; ++k) row[x * components + k] = static_cast<unsigned char>(v[k]);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string s(reinterpret_cast<char*>(out), size);
  std::free(out);
  return s;
}

// `data` with an EXIF block recording orientation 6 (rotate 90) after the SOI marker.
inline std::string with_exif_rotation(const std::string& data) {
  // "II" marks little-endian TIFF, hence put_le for the fields below. The mark, the 42 ('*' and a
  // zero byte) and the offset fill 8 bytes, which is why the first IFD sits at 8.
  std::string tiff = "II*";
  tiff += '\0';
  put_le(tiff, 8, 4);  // first IFD
  put_le(tiff, 1, 2);  // one entry
  // Tag 0x0112 (orientation), type 3 (16-bit), count 1, value 6. The value field is four bytes
  // wide; in little-endian order the short lands in its first two bytes, as TIFF wants.
  put_le(tiff, 0x0112, 2), put_le(tiff, 3, 2), put_le(tiff, 1, 4), put_le(tiff, 6, 4);
  put_le(tiff, 0, 4);
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  std::string seg = "\xFF\xE1";
  // The segment length counts its own two bytes but not the marker: 6 for the Exif prefix plus 26
  // of TIFF plus 2 gives 34.
  put_be(seg, app1.size() + 2, 2);
  return data.substr(0, 2) + seg + app1 + data.substr(2);
}

// libpng hands back the pointer given to png_set_write_fn, here the output string, which must stay
// alive until png_write_end has returned.
inline void png_write_to(png_structp p, png_bytep d, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
}
inline void png_flush_none(png_structp) {}

// A PNG of colour type `type` (PNG_COLOR_TYPE_*) and `depth` 8 or 16; samples in range.
inline std::string png(std::uint32_t w, std::uint32_t h, int type, int depth, const Pixel& px) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, png_write_to, png_flush_none);
  png_set_IHDR(p, info, w, h, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  // A type other than the first three is taken as four channels, which fits RGBA; palette images
  // cannot be made here.
  const int channels = type == PNG_COLOR_TYPE_GRAY         ? 1
                       : type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : type == PNG_COLOR_TYPE_RGB        ? 3
                                                           : 4;
  const int bytes = depth / 8;
  std::vector<unsigned char> row(std::size_t{w} * channels * bytes);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto v = px(x, y);
      for (int k = 0; k < channels; ++k) {
        unsigned char* at = &row[(x * channels + k) * bytes];
        if (bytes == 2) {
          // PNG stores 16-bit samples high byte first, so 0x1234 becomes 12 34 whatever the host's
          // byte order.
          at[0] = static_cast<unsigned char>(v[k] >> 8), at[1] = static_cast<unsigned char>(v[k] & 0xFF);
        } else {
          at[0] = static_cast<unsigned char>(v[k]);
        }
      }
    }
    png_write_row(p, row.data());
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

// The signature, an IHDR chunk claiming w x h RGB and an empty IDAT chunk.
inline std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  // The chunk type is part of `body` because the CRC covers type and data, while the length field
  // written below counts the 13 data bytes alone.
  std::string body = "IHDR";
  put_be(body, w, 4), put_be(body, h, 4);
  body += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out("\x89PNG\r\n\x1A\n", 8);
  put_be(out, 13, 4);
  out += body;
  put_be(out, crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())), 4);
  // An empty chunk still carries a CRC, computed over its type. No pixel data follows, so the
  // result is 45 bytes long however large `w` and `h` are.
  put_be(out, 0, 4);
  out += "IDAT";
  put_be(out, crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4), 4);
  return out;
}

// giflib compares the returned count with `n` and takes a smaller one as a failed write.
inline int gif_write_to(GifFileType* g, const GifByteType* d, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
  return n;
}

// A GIF whose frames are each filled with one colour of a two-entry table.
inline std::string animated_gif(int w, int h, const std::vector<std::vector<int>>& frame_colours) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gif_write_to, &err);
  GifColorType colours[2];
  // The table is filled from the first two entries, so `frame_colours` must hold at least two
  // colours of three values each.
  for (int i = 0; i < 2; ++i) {
    colours[i].Red = static_cast<GifByteType>(frame_colours[i][0]);
    colours[i].Green = static_cast<GifByteType>(frame_colours[i][1]);
    colours[i].Blue = static_cast<GifByteType>(frame_colours[i][2]);
  }
  ColorMapObject* map = GifMakeMapObject(2, colours);
  // Must come before EGifPutScreenDesc, which writes the version into the file's header.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 1, 0, map);
  std::vector<GifPixelType> line(static_cast<std::size_t>(w));
  for (std::size_t f = 0; f < frame_colours.size(); ++f) {
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    // Frames alternate between the two table entries: a third frame shows the first colour again,
    // whatever its own entry says.
    std::fill(line.begin(), line.end(), static_cast<GifPixelType>(f % 2));
    for (int y = 0; y < h; ++y) EGifPutLine(g, line.data(), w);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// An animated WebP of solid RGBA frames.
inline std::string animated_webp(int w, int h, const std::vector<std::vector<int>>& frame_colours) {
  WebPAnimEncoderOptions opts;
  WebPAnimEncoderOptionsInit(&opts);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &opts);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int t = 0;
  for (const auto& c : frame_colours) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    // use_argb has to be set before WebPPictureAlloc, which then allocates the argb plane filled
    // below.
    pic.width = w, pic.height = h, pic.use_argb = 1;
    WebPPictureAlloc(&pic);
    // Packs an opaque pixel as alpha, red, green, blue: {255, 128, 0} gives 0xFFFF8000.
    const std::uint32_t argb = 0xFF000000u | static_cast<std::uint32_t>(c[0]) << 16 |
                               static_cast<std::uint32_t>(c[1]) << 8 | static_cast<std::uint32_t>(c[2]);
    for (int i = 0; i < w * h; ++i) pic.argb[i] = argb;
    WebPAnimEncoderAdd(enc, &pic, t, &config);
    WebPPictureFree(&pic);
    t += 100;
  }
  // The null frame ends the animation; its timestamp gives the last frame its duration. Two frames
  // start at 0 and 100 ms and end at 200.
  WebPAnimEncoderAdd(enc, nullptr, t, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

// A BMP with a BITMAPINFOHEADER (or V4 when `masks` has four entries); `pixels` are the
// stored rows, bottom-up, already padded.
inline std::string bmp(std::int32_t w, std::int32_t h, int bpp, std::uint32_t compression, const std::string& pixels,
                       const std::vector<std::uint32_t>& palette = {}, const std::vector<std::uint32_t>& masks = {}) {
  // Three masks follow a 40-byte header as 12 extra bytes, while four belong inside the 108-byte
  // one. Other mask counts except zero would not match the pixel offset. With a two-colour palette
  // and no masks the offset is 14 + 40 + 8 = 62.
  const std::uint32_t header = masks.size() == 4 ? 108 : 40;
  const std::uint32_t extra = masks.size() == 3 ? 12 : 0;
  const std::uint32_t offset = 14 + header + extra + static_cast<std::uint32_t>(palette.size()) * 4;
  std::string s = "BM";
  put_le(s, offset + pixels.size(), 4), put_le(s, 0, 4), put_le(s, offset, 4);
  // The casts keep the two's complement bits, so a negative height of -2 is stored as FE FF FF FF.
  put_le(s, header, 4), put_le(s, static_cast<std::uint32_t>(w), 4), put_le(s, static_cast<std::uint32_t>(h), 4);
  put_le(s, 1, 2), put_le(s, static_cast<std::uint64_t>(bpp), 2), put_le(s, compression, 4);
  put_le(s, pixels.size(), 4), put_le(s, 2835, 4), put_le(s, 2835, 4);
  put_le(s, palette.size(), 4), put_le(s, 0, 4);
  for (std::uint32_t m : masks) put_le(s, m, 4);
  // Pads the V4 header to its declared size: 40 bytes of fields and 16 of masks leave 52.
  if (header == 108) s += std::string(108 - 40 - 16, '\0');
  for (std::uint32_t c : palette) put_le(s, c, 4);  // B, G, R, 0
  return s + pixels;
}

// libheif passes the `user` pointer given to heif_context_write, here the output string; a result
// other than Ok would fail the write.
inline heif_error heif_write_to(heif_context*, const void* d, size_t n, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(d), n);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

// A HEIC (HEVC) or AVIF (AV1) file of one solid RGB colour.
inline std::string heif_file(int w, int h, heif_compression_format format, const std::vector<int>& rgb) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  // Encoders are plugins of the libheif build, so one may be absent; throwing makes the test
  // report that instead of going on with an empty file.
  if (heif_context_get_encoder_for_format(ctx, format, &enc).code != heif_error_Ok) {
    heif_context_free(ctx);
    throw std::runtime_error("no HEIF encoder for this format");
  }
  heif_encoder_set_lossy_quality(enc, 90);
  heif_image* img = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  // Rows are `stride` bytes apart, which may be more than w * 3, so each row's start is computed
  // from the stride.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c)
        plane[y * stride + x * 3 + c] = static_cast<std::uint8_t>(rgb[static_cast<std::size_t>(c)]);
    }
  }
  heif_context_encode_image(ctx, img, enc, nullptr, nullptr);
  heif_writer writer{1, heif_write_to};
  std::string out;
  heif_context_write(ctx, &writer, &out);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

}  // namespace quillmar::resources::fixtures
