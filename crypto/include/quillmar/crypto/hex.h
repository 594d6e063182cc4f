#pragma once
// Hexadecimal text of bytes, as records/text.h writes and reads it (lower case out, either
// case in), for key material: buffers that are wiped when released, and the wording of
// each failure. Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

std::string encode_hex(ByteView bytes);
// The same digits written straight into a buffer that is wiped when released: the hex
// form of a key is as secret as the key.
SecretBytes encode_hex_secret(ByteView bytes);

// Bytes of `text`; "hex decode error" for an odd length or a non-hex character. The
// empty text gives zero bytes.
Result<Bytes> decode_hex(std::string_view text);

// Why decode_hex_zeroizing refused its text.
struct HexDecodeError {
  enum class Kind { kOddLength, kInvalidCharacter };
  Kind kind = Kind::kOddLength;
  char character = 0;        // kInvalidCharacter only
  std::size_t position = 0;  // byte index of that character
  std::string text() const;  // "odd number of digits" / "invalid character 'x' at position n"
};

// Either the decoded bytes (wiped when released) or the error; never both.
struct HexDecoded {
  std::optional<SecretBytes> bytes;
  HexDecodeError error;
  bool ok() const { return bytes.has_value(); }
};

// Decodes into a zeroed buffer; on the first invalid character the buffer is wiped
// before the error is returned. No length is imposed.
HexDecoded decode_hex_zeroizing(std::string_view text);

// decode_hex_zeroizing with every failure reported as "invalid_master_key_format".
Result<SecretBytes> decode_master_key_hex(std::string_view text);

}  // namespace quillmar::crypto
