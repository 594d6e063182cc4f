#pragma once
// JPEG thumbnails: a picture shrunk with a box filter to fit a square, then encoded as a
// baseline JPEG at quality 75 (grey pictures as one-component JPEGs, alpha dropped).
// Thread safety: free functions; calls share nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quillmar/records/result.h"
#include "quillmar/resources/image_decode.h"

namespace quillmar::resources {

// The sides a width x height picture is shrunk to for `max_size`: unchanged when both fit,
// else scaled by min(max / width, max / height), rounded half away from zero, at least 1.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t max_size);

// `image` resampled to fit `max_size` (the same picture when it already fits): each new
// pixel is the area-weighted mean of the source pixels it covers, every channel on its own.
DecodedImage shrink_image(DecodedImage image, std::uint32_t max_size);

// `image` as JPEG bytes: RGB types as RGB, grey types as grey, 16-bit samples taken to 8.
// An encoder failure is "JPEGエンコードエラー: {encoder's text}".
Result<std::string> encode_thumbnail_jpeg(const DecodedImage& image);

// decode_image, shrink_image, encode_thumbnail_jpeg: their error texts unchanged.
Result<std::string> make_thumbnail_jpeg(std::string_view data, std::uint32_t max_size);

}  // namespace quillmar::resources
