#pragma once
// Image bytes into pixels: JPEG, PNG, GIF (its first image), WebP (its first frame) and
// BMP, the format told by the signature alone; data none of them takes that carries a
// HEIF brand goes to the HEIF decoder. A recorded orientation is never applied.
// Thread safety: free functions; calls share nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmar/records/result.h"
#include "quillmar/resources/decode_budget.h"

namespace quillmar::resources {

// The most one decoded picture may take, in bytes, checked before its buffer exists.
inline constexpr std::uint64_t kMaxDecodedImageBytes = 536'870'912;

enum class PixelType { kL8, kLA8, kRGB8, kRGBA8, kL16, kLA16, kRGB16, kRGBA16 };

std::uint32_t channel_count(PixelType type);
bool is_16_bit(PixelType type);

// A picture's share of decode_budget(). A copy holds none: the budget counts the buffers
// the decoders make, each once.
class DecodedShare final {
 public:
  DecodedShare() = default;
  explicit DecodedShare(DecodeBudget::Lease lease) : lease_(std::move(lease)) {}
  DecodedShare(DecodedShare&&) noexcept = default;
  DecodedShare& operator=(DecodedShare&&) noexcept = default;
  DecodedShare(const DecodedShare&) {}
  DecodedShare& operator=(const DecodedShare& other) {
    if (this != &other) lease_ = DecodeBudget::Lease();
    return *this;
  }
  std::uint64_t bytes() const { return lease_.bytes(); }

 private:
  DecodeBudget::Lease lease_;
};

// Pixels row by row, top to bottom, channels interleaved; 16-bit types use `samples16`.
// A picture from decode_image holds its bytes of decode_budget() for as long as it lives.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelType type = PixelType::kRGB8;
  std::vector<std::uint8_t> samples8;
  std::vector<std::uint16_t> samples16;
  DecodedShare share;
};

// Formats the decoders know, by signature.
enum class ImageFormat { kUnknown, kJpeg, kPng, kGif, kWebp, kBmp };
ImageFormat sniff_image_format(std::string_view data);

// Whether `data` opens with an ISO base media "ftyp" box naming a HEIF brand (heic, heif,
// heix, hevc, mif1, msf1) as its major brand or among the compatible brands that end within
// min(length, box size); a bound below 20 examines no compatible brand.
bool has_heif_brand(std::string_view data);

// The decoded picture, or "画像デコードエラー: {decoder's text}", or for data with a HEIF
// brand whose fallback failed too
// "画像デコードエラー: {decoder's text}（HEIC/HEIF WICフォールバックも失敗: {fallback's text}）".
Result<DecodedImage> decode_image(std::string_view data);

// The share of decode_budget() for a picture of these sides, taken before its buffer exists
// (waits while the budget is taken). The sides must have passed decoded_size_refusal.
DecodedShare reserve_decoded(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);

// Allocation check shared by the decoders: the error text (without the prefix) when
// width x height x bytes per pixel exceeds kMaxDecodedImageBytes, else "".
std::string decoded_size_refusal(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);

}  // namespace quillmar::resources
