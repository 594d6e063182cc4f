/*
 * Decodes an in-memory JPEG into rows passed to callbacks, and encodes raw samples into a JPEG
 * string. Both directions keep the library's struct, its error handler and the buffers in one heap
 * object, attach the handler before creating the struct, and destroy the struct once the run
 * function is done. A library error jumps back to the setjmp in run_decode or run_encode, which
 * returns false, and the public call then turns the saved text into a status.
 */
#include "jpeg_codec.h"

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quillmar::resources::detail {

namespace {

// The library reports failures through a callback that must not return; it jumps back
// to the call, which has only C objects and plain pointers live across the jump.
struct ErrorJump {
  // Must stay the first member: jump_out casts the library's pointer to `mgr` into a pointer to
  // the whole ErrorJump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jump_out(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorJump*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);
}

// A stream cut short is padded by the library with a warning; here it is a failure.
void on_message(j_common_ptr cinfo, int level) {
  // Negative levels are warnings. Other warnings are dropped, so a damaged picture that the
  // library can still patch up goes on decoding.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jump_out(cinfo);
}

void silent(j_common_ptr) {}

ErrorJump* init_errors(ErrorJump& e) {
  // Fills in the library's default handlers, so the replacements have to come after it.
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jump_out;
  e.mgr.emit_message = on_message;
  e.mgr.output_message = silent;
  e.text[0] = '\0';
  return &e;
}

struct Decode {
  jpeg_decompress_struct cinfo;
  ErrorJump err;
  std::vector<std::uint8_t> line;  // one scanline as the library writes it
  std::vector<std::uint8_t> rgb;   // a CMYK line converted
  Status stop;
};

// Adobe writes CMYK inverted; the others store ink amounts.
void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    // By now the values count light rather than ink, so the output is colour times black, rounded
    // to nearest: c = 128 and k = 128 give (16384 + 127) / 255 = 64, and no ink at all gives 255.
    out[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

bool run_decode(Decode* d, std::string_view data, const JpegRows& rows) {
  jpeg_decompress_struct* cinfo = &d->cinfo;
  // Yields 0 when first reached and 1 when jump_out lands here, so it has to come before the
  // library calls below.
  if (setjmp(d->err.jump) != 0) return false;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(cinfo, TRUE);
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  const bool grey = cinfo->jpeg_color_space == JCS_GRAYSCALE;
  // The library turns YCCK into CMYK but neither into RGB, so both are read as CMYK and converted
  // row by row.
  cinfo->out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  if (rows.cover) {
    const auto [cw, ch] = rows.cover(cinfo->image_width, cinfo->image_height);
    // The library's scaled sides are the full sides times k/8, rounded up.
    auto reaches = [](std::uint64_t full, unsigned k, std::uint32_t need) { return (full * k + 7) / 8 >= need; };
    // For a 4000x3000 picture and a cover of 800x600, k = 1 gives 500x375, too small, and k = 2
    // gives 1000x750, which reaches both. A cover larger than the picture ends at k = 8, full
    // size.
    unsigned k = 1;
    while (k < 8 && !(reaches(cinfo->image_width, k, cw) && reaches(cinfo->image_height, k, ch))) ++k;
    cinfo->scale_num = k;
    cinfo->scale_denom = 8;
  }
  // Needs the colour space and scale set above. It gives the output sides before decompression
  // starts, so `begin` can refuse early.
  jpeg_calc_output_dimensions(cinfo);
  const std::uint32_t width = cinfo->output_width, height = cinfo->output_height;
  d->stop = rows.begin(width, height, grey ? PixelType::kL8 : PixelType::kRGB8);
  if (!d->stop.ok()) return false;
  d->line.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(cinfo->output_components));
  if (cmyk) d->rgb.resize(static_cast<std::size_t>(width) * 3);
  jpeg_start_decompress(cinfo);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = d->line.data();
    jpeg_read_scanlines(cinfo, &row, 1);
    if (cmyk) {
      cmyk_to_rgb(d->line.data(), d->rgb.data(), width, cinfo->saw_Adobe_marker != 0);
      rows.row(d->rgb.data());
    } else {
      rows.row(d->line.data());
    }
  }
  // Reads on to the end-of-image marker, so a failure can still come after every row was handed
  // out.
  jpeg_finish_decompress(cinfo);
  return true;
}

struct Encode {
  jpeg_compress_struct cinfo;
  ErrorJump err;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
};

bool run_encode(Encode* e, const std::uint8_t* samples, std::uint32_t width, std::uint32_t height,
                std::uint32_t channels) {
  jpeg_compress_struct* cinfo = &e->cinfo;
  if (setjmp(e->err.jump) != 0) return false;
  jpeg_mem_dest(cinfo, &e->out, &e->out_size);
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = static_cast<int>(channels);
  cinfo->in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Picks its defaults from in_color_space, which is therefore set first, and resets the quality
  // tables, so the quality comes after.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, 75, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * channels;
  while (cinfo->next_scanline < cinfo->image_height) {
    // The library takes non-const rows but only reads them.
    JSAMPROW row = const_cast<std::uint8_t*>(samples + stride * cinfo->next_scanline);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

Status decode_jpeg_rows(std::string_view data, const JpegRows& rows) {
  auto d = std::make_unique<Decode>();
  d->cinfo.err = &init_errors(d->err)->mgr;
  jpeg_create_decompress(&d->cinfo);
  bool ok = false;
  {
    // The row callbacks may throw; the library's state goes either way.
    const std::unique_ptr<jpeg_decompress_struct, void (*)(jpeg_decompress_struct*)> guard(
        &d->cinfo, [](jpeg_decompress_struct* c) { jpeg_destroy_decompress(c); });
    ok = run_decode(d.get(), data, rows);
  }
  if (ok) return Status::Ok();
  if (!d->stop.ok()) return d->stop;
  return Status::InvalidArgument(d->err.text);
}

Result<std::string> encode_jpeg(const std::uint8_t* samples, std::uint32_t width, std::uint32_t height,
                                std::uint32_t channels) {
  auto e = std::make_unique<Encode>();
  e->cinfo.err = &init_errors(e->err)->mgr;
  jpeg_create_compress(&e->cinfo);
  const bool ok = run_encode(e.get(), samples, width, height, channels);
  jpeg_destroy_compress(&e->cinfo);
  std::string bytes;
  if (ok) bytes.assign(reinterpret_cast<const char*>(e->out), e->out_size);
  // The library took this buffer with malloc, so it is released with free, once the bytes are
  // copied.
  std::free(e->out);
  if (!ok) return Status::InvalidArgument(e->err.text);
  return bytes;
}

}  // namespace quillmar::resources::detail
