#include "quillmar/crypto/hex.h"

#include <array>
#include <cstdint>

namespace quillmar::crypto {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Digit values by byte, 0xff for a byte that is no hexadecimal digit: note bodies arrive as
// megabytes of hex, and a table look-up per character keeps decoding well below the cipher's cost.
constexpr std::array<std::uint8_t, 256> kDigitValues = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}();
}  // namespace

int hex_digit_value(char c) {
  const std::uint8_t v = kDigitValues[static_cast<unsigned char>(c)];
  return v == 0xff ? -1 : v;
}

namespace {
void write_hex(ByteView bytes, char* out) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}
}  // namespace

std::string encode_hex(ByteView bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  write_hex(bytes, out.data());
  return out;
}

SecretBytes encode_hex_secret(ByteView bytes) {
  SecretBytes out(bytes.size() * 2);
  write_hex(bytes, reinterpret_cast<char*>(out.data()));
  return out;
}

Result<Bytes> decode_hex(std::string_view text) {
  HexDecoded decoded = decode_hex_zeroizing(text);
  if (!decoded.ok()) return Status::InvalidArgument("hex decode error");
  return Bytes(decoded.bytes->view().begin(), decoded.bytes->view().end());
}

std::string HexDecodeError::text() const {
  if (kind == Kind::kOddLength) return "odd number of digits";
  return std::string("invalid character '") + character + "' at position " + std::to_string(position);
}

HexDecoded decode_hex_zeroizing(std::string_view text) {
  HexDecoded result;
  if (text.size() % 2 != 0) {
    result.error.kind = HexDecodeError::Kind::kOddLength;
    return result;
  }
  SecretBytes out(text.size() / 2);
  std::uint8_t* dst = out.data();
  // Without a branch per digit: a digit's value never sets the high nibble, a non-digit's
  // always does, so one test after the loop tells whether any was bad (blobs are long).
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::uint8_t hi = kDigitValues[static_cast<unsigned char>(text[i])];
    const std::uint8_t lo = kDigitValues[static_cast<unsigned char>(text[i + 1])];
    seen |= static_cast<std::uint8_t>(hi | lo);
    dst[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if ((seen & 0xf0) != 0) {
    std::size_t at = 0;
    while (kDigitValues[static_cast<unsigned char>(text[at])] != 0xff) ++at;
    result.error = {HexDecodeError::Kind::kInvalidCharacter, text[at], at};
    return result;  // `out` wipes itself here
  }
  result.bytes = std::move(out);
  return result;
}

Result<SecretBytes> decode_master_key_hex(std::string_view text) {
  HexDecoded decoded = decode_hex_zeroizing(text);
  if (!decoded.ok()) return Status::InvalidArgument("invalid_master_key_format");
  return std::move(*decoded.bytes);
}

}  // namespace quillmar::crypto
