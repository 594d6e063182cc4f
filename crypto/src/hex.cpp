/*
 * Converts bytes to hex text and back, with variants that keep secrets in buffers that wipe
 * themselves. All decoding goes through decode_hex_zeroizing, and the other decoders replace its
 * detailed error with a fixed text.
 */
#include "quillmar/crypto/hex.h"

#include "quillmar/records/text.h"

namespace quillmar::crypto {

std::string encode_hex(ByteView bytes) { return records::encode_hex(bytes); }

SecretBytes encode_hex_secret(ByteView bytes) {
  SecretBytes out(bytes.size() * 2);
  records::write_hex(bytes, reinterpret_cast<char*>(out.data()));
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
  if (!records::decode_hex_into(text, out.data())) {
    // Finds the first bad digit for the error: "0g" gives 'g' at position 1. The loop has no
    // bound, so it relies on decode_hex_into failing only when a bad digit exists.
    std::size_t at = 0;
    while (records::hex_digit_value(text[at]) >= 0) ++at;
    result.error = {HexDecodeError::Kind::kInvalidCharacter, text[at], at};
    return result;  // `out` wipes itself here
  }
  result.bytes = std::move(out);
  return result;
}

// Does not check the length: "abcd" yields a key of two bytes.
Result<SecretBytes> decode_master_key_hex(std::string_view text) {
  HexDecoded decoded = decode_hex_zeroizing(text);
  if (!decoded.ok()) return Status::InvalidArgument("invalid_master_key_format");
  return std::move(*decoded.bytes);
}

}  // namespace quillmar::crypto
