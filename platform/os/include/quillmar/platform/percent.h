#pragma once
// Percent-encoding of URIs (RFC 3986 "%XX" escapes), byte by byte: names on Linux are bytes,
// so nothing is normalised or re-encoded on the way. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::os {

// `bytes` with every byte but ASCII letters, digits, "-", ".", "_", "~" and those in `keep`
// written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes, std::string_view keep = {});

// Decodes every "%XX" (either case); "+" reads as a blank when `plus_is_space`. None when a
// "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// Like percent_decode, but a "%" not followed by two hex digits stays as it is.
std::string percent_decode_lenient(std::string_view text);

}  // namespace quillmar::os
