#include "quillmar/records/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>

namespace quillmar {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0x80;

// The value of each byte as a symbol, kInvalid for a byte outside the alphabet ("=" too).
constexpr std::array<std::uint8_t, 256> kSymbolValues = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::uint8_t v = 0; v < 64; ++v) t[static_cast<unsigned char>(kAlphabet[v])] = v;
  return t;
}();

int symbol_value(char c) {
  const std::uint8_t v = kSymbolValues[static_cast<unsigned char>(c)];
  return v == kInvalid ? -1 : v;
}

// OpenSSL's block codec takes int lengths: the work goes in pieces that keep the groups whole.
constexpr std::size_t kPieceBytes = std::size_t{3} << 28;  // a multiple of 3, below INT_MAX
constexpr std::size_t kPieceText = kPieceBytes / 3 * 4;    // a multiple of 4, below INT_MAX
static_assert(kPieceText < INT_MAX);

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t at = 0; at < n; at += kPieceBytes) {
    const std::size_t piece = std::min(kPieceBytes, n - at);
    // Each piece's text is written whole, its terminating NUL landing where the next begins
    // (or on the string's own terminator).
    to += EVP_EncodeBlock(to, bytes.data() + at, static_cast<int>(piece));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return Status::InvalidArgument("invalid length " + std::to_string(text.size()));
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Every quad but the last holds only symbols; the last may end in "=" or "==".
  const std::size_t body = text.size() - 4;
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < body; ++i) seen |= kSymbolValues[static_cast<unsigned char>(text[i])];
  if ((seen & kInvalid) != 0) {
    for (std::size_t i = 0; i < body; ++i) {
      if (symbol_value(text[i]) < 0) return Status::InvalidArgument("invalid symbol at offset " + std::to_string(i));
    }
  }
  int v[4];
  int pad = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text[body + k];
    if (c == '=' && k >= 2) {
      v[k] = 0;
      ++pad;
      continue;
    }
    // After a "=" only another "=" may follow.
    if (pad > 0 || (v[k] = symbol_value(c)) < 0) {
      return Status::InvalidArgument("invalid symbol at offset " + std::to_string(body + k));
    }
  }
  const std::uint32_t last = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                             (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
  // Bits below the last full byte must be zero, or two texts would decode the same.
  if ((pad == 1 && (last & 0xff) != 0) || (pad == 2 && (last & 0xffff) != 0)) {
    return Status::InvalidArgument("invalid last symbol at offset " + std::to_string(body + 3 - pad));
  }

  std::vector<std::uint8_t> out(body / 4 * 3 + 3 - pad);
  auto* to = out.data();
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < body; at += kPieceText) {
    const std::size_t piece = std::min(kPieceText, body - at);
    // Checked above: only symbols, so nothing is trimmed and every quad gives three bytes.
    if (EVP_DecodeBlock(to, from + at, static_cast<int>(piece)) < 0) {
      return Status::InvalidArgument("invalid symbol at offset " + std::to_string(at));
    }
    to += piece / 4 * 3;
  }
  *to++ = static_cast<std::uint8_t>(last >> 16);
  if (pad < 2) *to++ = static_cast<std::uint8_t>(last >> 8);
  if (pad < 1) *to = static_cast<std::uint8_t>(last);
  return out;
}

}  // namespace quillmar
