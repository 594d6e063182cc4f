#include "quillmar/crypto/recovery_key.h"

#include "quillmar/crypto/hex.h"

namespace quillmar::crypto {

SecretBytes format_recovery_key_display(ByteView key) {
  const SecretBytes hex = encode_hex_secret(key);
  const std::size_t n = hex.size();
  SecretBytes out(n == 0 ? 0 : n + (n - 1) / 8);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 8 == 0) out[at++] = '-';
    const std::uint8_t c = hex[i];
    out[at++] = (c >= 'a' && c <= 'f') ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
  }
  return out;
}

Result<SecretBytes> parse_recovery_key_display(std::string_view text) {
  // Only ASCII can lower-case into a hexadecimal digit, so every non-ASCII character is
  // refused like any other non-digit; the odd-count test and the digit test answer the
  // same text, so their order does not show.
  SecretBytes digits(text.size());
  std::size_t n = 0;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    digits[n++] = static_cast<std::uint8_t>(c);
  }
  digits.truncate(n);
  HexDecoded decoded = decode_hex_zeroizing(as_text(digits));
  if (!decoded.ok()) return Status::InvalidArgument("hex decode error");
  return std::move(*decoded.bytes);
}

}  // namespace quillmar::crypto
