#pragma once
// Standard Base64 (RFC 4648 section 4: "A-Z", "a-z", "0-9", "+", "/", "=" padding), strict
// both ways: the writer always pads, the reader takes only the one canonical text of some
// bytes, so two different texts never decode to the same bytes. Pure functions, thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/result.h"

namespace quillmar {

// The padded text of `bytes` ("" for none).
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::string encode_base64(std::string_view bytes);

// The bytes of `text`. InvalidArgument whose message describes the fault: "invalid length
// <n>" (not a multiple of four), "invalid symbol at offset <i>" (a character outside the
// alphabet, including blanks and line breaks, or "=" anywhere but the last two places),
// "invalid last symbol at offset <i>" (unused bits of the last symbol not zero).
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace quillmar
