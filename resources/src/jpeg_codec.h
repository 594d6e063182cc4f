#pragma once
// libjpeg-turbo both ways: decoding scanline by scanline into a caller's rows, and baseline
// encoding at quality 75. Error texts are the library's own messages, without a prefix.
// Thread safety: free functions; calls share nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quillmar/records/result.h"
#include "quillmar/resources/image_decode.h"

namespace quillmar::resources::detail {

// Receives the picture's sides and type once (a non-ok status stops the decoding with its
// text), then every row, top to bottom.
struct JpegRows {
  std::function<Status(std::uint32_t width, std::uint32_t height, PixelType type)> begin;
  std::function<void(const std::uint8_t* row)> row;
};

// Grey pictures come out as kL8, every other colour space as kRGB8 (CMYK converted).
// Data that ends before the last scanline is refused rather than padded.
Status decode_jpeg_rows(std::string_view data, const JpegRows& rows);

// An 8-bit grey (1 channel) or RGB (3 channels) picture as a baseline JPEG, JFIF header
// only (no EXIF, colour profile or comment).
Result<std::string> encode_jpeg(const std::uint8_t* samples, std::uint32_t width, std::uint32_t height,
                                std::uint32_t channels);

}  // namespace quillmar::resources::detail
