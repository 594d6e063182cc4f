#include "quillmar/crypto/hex.h"

namespace quillmar::crypto {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode_hex(ByteView bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = hex_digit_value(text[i]);
    if (v < 0) {
      result.error = {HexDecodeError::Kind::kInvalidCharacter, text[i], i};
      return result;  // `out` wipes itself here
    }
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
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
