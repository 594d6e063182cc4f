#pragma once
// The libheif functions the decoder calls, as the HEIF module hands them out: the program
// itself never links libheif, so modes that decode no HEIF never load it.
#include <libheif/heif.h>

namespace quillmar::os {

struct HeifApi {
  decltype(&heif_context_alloc) context_alloc;
  decltype(&heif_context_free) context_free;
  decltype(&heif_context_read_from_memory_without_copy) context_read_from_memory_without_copy;
  decltype(&heif_context_get_primary_image_handle) context_get_primary_image_handle;
  decltype(&heif_image_handle_get_width) image_handle_get_width;
  decltype(&heif_image_handle_get_height) image_handle_get_height;
  decltype(&heif_image_handle_release) image_handle_release;
  decltype(&heif_decoding_options_alloc) decoding_options_alloc;
  decltype(&heif_decoding_options_free) decoding_options_free;
  decltype(&heif_decode_image) decode_image;
  decltype(&heif_image_get_plane_readonly) image_get_plane_readonly;
  decltype(&heif_image_get_width) image_get_width;
  decltype(&heif_image_get_height) image_get_height;
  decltype(&heif_image_release) image_release;
};

// The module's one export.
inline constexpr char kHeifApiEntry[] = "quillmar_heif_api";
using HeifApiEntry = const HeifApi* (*)();

}  // namespace quillmar::os
