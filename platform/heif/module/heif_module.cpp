// The HEIF module: a table of libheif's functions, nothing more.
#include "heif_api.h"

namespace {

// Filled by position, so the order must match HeifApi's members: swapping two entries of one
// signature, such as the handle's width and height getters, would still compile.
constexpr quillmar::os::HeifApi kApi{
    heif_context_alloc,
    heif_context_free,
    heif_context_read_from_memory_without_copy,
    heif_context_get_primary_image_handle,
    heif_image_handle_get_width,
    heif_image_handle_get_height,
    heif_image_handle_release,
    heif_decoding_options_alloc,
    heif_decoding_options_free,
    heif_decode_image,
    heif_image_get_plane_readonly,
    heif_image_get_width,
    heif_image_get_height,
    heif_image_release,
};

}  // namespace

// C linkage keeps the symbol equal to kHeifApiEntry; the table is static, so callers never free
// it.
extern "C" __attribute__((visibility("default"))) const quillmar::os::HeifApi* quillmar_heif_api() { return &kApi; }
