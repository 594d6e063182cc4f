#pragma once
// Our BMP reader: BITMAPCOREHEADER and BITMAPINFOHEADER to V5, 1, 2, 4, 8, 16, 24 and 32 bits
// per pixel, uncompressed, bit fields and RLE4 / RLE8. Palette and RLE pictures come out as
// RGB, bit fields with an alpha mask as RGBA. Errors are our texts, without a prefix.
// Thread safety: free function.
#include <string_view>

#include "quillmar/records/result.h"
#include "quillmar/resources/image_decode.h"

namespace quillmar::resources::detail {

Result<DecodedImage> decode_bmp(std::string_view data);

}  // namespace quillmar::resources::detail
