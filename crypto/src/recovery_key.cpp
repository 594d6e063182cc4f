#include "quillmar/crypto/recovery_key.h"

#include "quillmar/crypto/hex.h"

namespace quillmar::crypto {

std::string format_recovery_key_display(ByteView key) {
  std::string hex = encode_hex(key);
  std::string out;
  out.reserve(hex.size() + hex.size() / 8);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 8 == 0) out += '-';
    const char c = hex[i];
    out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  wipe(hex);
  return out;
}

Result<SecretBytes> parse_recovery_key_display(std::string_view text) {
  // Only ASCII can lower-case into a hexadecimal digit, so every non-ASCII character is
  // refused like any other non-digit; the odd-count test and the digit test answer the
  // same text, so their order does not show.
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    digits += c;
  }
  HexDecoded decoded = decode_hex_zeroizing(digits);
  wipe(digits);
  if (!decoded.ok()) return Status::InvalidArgument("hex decode error");
  return std::move(*decoded.bytes);
}

}  // namespace quillmar::crypto
