#pragma once
// libjpeg-turbo both ways: decoding scanline by scanline into a caller's rows, and baseline
// encoding at quality 75. Error texts are the library's own messages, without a prefix.
// Thread safety: free functions; calls share nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmar/records/result.h"
#include "quillmar/resources/image_decode.h"

namespace quillmar::resources::detail {

// Receives the picture's sides and type once (a non-ok status stops the decoding with its
// text), then every row, top to bottom.
//
// When `cover` is set it is asked first, with the picture's full sides, for the smallest
// sides the rows must still cover; the picture is then decoded at the smallest of the
// library's DCT scales k/8 (k = 1..8) whose sides reach both, and `begin` and the rows see
// that scaled picture. Without it the picture comes at full size.
struct JpegRows {
  std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t width, std::uint32_t height)> cover;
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
