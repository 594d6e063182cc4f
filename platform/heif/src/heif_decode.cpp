/*
 * Decodes the primary image of an in-memory HEIF file to tightly packed RGBA through a table of
 * libheif functions looked up at run time. Before the decode, the handle's sides and the canvases
 * declared by derived items are each held to the caller's byte limit; the decoded plane is checked
 * again before it is copied. Each libheif object goes into an owning pointer once obtained, so an
 * early return releases what was taken so far, in reverse order.
 */
#include "quillmar/platform/heif_decode.h"

#include <cstring>
#include <memory>
#include <string>

#include "heif_api.h"
#include "heif_layout.h"
#include "quillmar/platform/module.h"

namespace quillmar::os {

namespace {

// The module's table, opened on first use and kept (a failure too) for the process.
Result<const HeifApi*> heif_api() {
  static const Result<void*> entry = program_module_symbol(QUILLMAR_HEIF_MODULE_FILE, kHeifApiEntry);
  if (!entry.ok()) return Status::Unavailable("the HEIF decoder could not be loaded: " + entry.status().message());
  // Only the symbol lookup is kept; the entry function is called again on each use to get the
  // table.
  return reinterpret_cast<HeifApiEntry>(*entry)();
}

using ContextPtr = std::unique_ptr<heif_context, TableReleaser<HeifApi, heif_context, &HeifApi::context_free>>;
using HandlePtr =
    std::unique_ptr<heif_image_handle, TableReleaser<HeifApi, heif_image_handle, &HeifApi::image_handle_release>>;
using OptionsPtr = std::unique_ptr<heif_decoding_options,
                                   TableReleaser<HeifApi, heif_decoding_options, &HeifApi::decoding_options_free>>;
using ImagePtr = std::unique_ptr<heif_image, TableReleaser<HeifApi, heif_image, &HeifApi::image_release>>;

Status heif_status(const heif_error& e) {
  // The text is copied because the message stays libheif's; a null or empty one falls back to the
  // number, so code 2 gives "libheif error 2".
  return Status::InvalidArgument(
      e.message != nullptr && *e.message != '\0' ? std::string(e.message) : "libheif error " + std::to_string(e.code));
}

}  // namespace

Result<HeifRgba> decode_heif_rgba(std::string_view data, std::uint64_t max_bytes) {
  QM_ASSIGN_OR_RETURN(const HeifApi* heif, heif_api());
  ContextPtr ctx(heif->context_alloc(), {heif});
  if (!ctx) return Status::Error("libheif: out of memory");
  // The context reads straight from `data`, so the caller's bytes must stay put until this
  // function returns.
  heif_error err = heif->context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr);
  if (err.code != heif_error_Ok) return heif_status(err);
  heif_image_handle* raw_handle = nullptr;
  err = heif->context_get_primary_image_handle(ctx.get(), &raw_handle);
  if (err.code != heif_error_Ok) return heif_status(err);
  HandlePtr handle(raw_handle, {heif});

  const int w = heif->image_handle_get_width(handle.get());
  const int h = heif->image_handle_get_height(handle.get());
  // Refusing zero and negative sides also keeps the casts exact and the division by `height` below
  // defined.
  if (w <= 0 || h <= 0) return Status::InvalidArgument("WICデコード結果のサイズが不正です");
  const auto width = static_cast<std::uint64_t>(w), height = static_cast<std::uint64_t>(h);
  if (width * 4 > UINT64_MAX / height) return Status::InvalidArgument("WICバッファサイズ計算オーバーフロー");
  const std::uint64_t bytes = width * 4 * height;
  if (bytes > max_bytes) {
    return Status::InvalidArgument("decoded image needs " + std::to_string(bytes) + " bytes, more than the limit of " +
                                   std::to_string(max_bytes));
  }

  // libheif puts a grid or an overlay together on a canvas sized by the item's own data,
  // which the handle's sides do not bound.
  QM_ASSIGN_OR_RETURN(const std::uint64_t canvas, heif_derived_canvas_pixels(data));
  // The limit is divided instead of multiplying `canvas`, which can be as large as UINT64_MAX:
  // 2^62 pixels times 4 would wrap to 0 and pass.
  if (canvas > max_bytes / 4) {
    return Status::InvalidArgument("the HEIF file's grids and overlays declare " + std::to_string(canvas) +
                                   " pixels, more than the limit of " + std::to_string(max_bytes / 4));
  }

  // Stored pixels, as the other decoders give them: a recorded rotation or mirror is not applied.
  OptionsPtr options(heif->decoding_options_alloc(), {heif});
  if (!options) return Status::Error("libheif: out of memory");
  options->ignore_transformations = 1;
  heif_image* raw_image = nullptr;
  err = heif->decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get());
  if (err.code != heif_error_Ok) return heif_status(err);
  ImagePtr image(raw_image, {heif});
  int stride = 0;
  const std::uint8_t* plane = heif->image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // Untransformed, the planes may differ from the handle's sides (a crop left out).
  const int iw = heif->image_get_width(image.get(), heif_channel_interleaved);
  const int ih = heif->image_get_height(image.get(), heif_channel_interleaved);
  // The limit is applied again because these sides, not the handle's, size the copy. A stride
  // shorter than a row would make the copy read into the next row, and past the plane on the last.
  if (plane == nullptr || iw <= 0 || ih <= 0 ||
      static_cast<std::uint64_t>(iw) * 4 * static_cast<std::uint64_t>(ih) > max_bytes || stride < iw * 4) {
    return Status::InvalidArgument("WICデコード結果のサイズが不正です");
  }
  HeifRgba out;
  out.width = static_cast<std::uint32_t>(iw);
  out.height = static_cast<std::uint32_t>(ih);
  const std::size_t row = static_cast<std::size_t>(iw) * 4;
  out.rgba.resize(row * static_cast<std::size_t>(ih));
  for (int y = 0; y < ih; ++y) {
    // Rows are copied one by one since libheif may pad them: with 3 pixels and a stride of 16, row
    // 2 moves from byte 32 to byte 24.
    std::memcpy(out.rgba.data() + row * static_cast<std::size_t>(y), plane + static_cast<std::ptrdiff_t>(stride) * y,
                row);
  }
  return out;
}

}  // namespace quillmar::os
