#pragma once
// Strict UTF-8 on byte strings (no overlong forms, no surrogates, nothing above U+10FFFF):
// whether a text is valid, where its first fault starts and how a standard decoder words
// it, and the lossy form in which each invalid sequence becomes U+FFFD. The one place in
// the program that decides what valid UTF-8 is.
// Thread safety: pure functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::records {

// The first invalid sequence of a text.
struct Utf8Fault {
  std::size_t index = 0;   // byte index at which the sequence starts
  std::size_t length = 0;  // its bytes (1 to 3), or 0 when the text ends inside it
};

bool is_valid_utf8(std::string_view text);

// None for valid text.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// "invalid utf-8 sequence of <length> bytes from index <index>", or for a text that ends
// inside a sequence "incomplete utf-8 byte sequence from index <index>".
std::string describe_utf8_fault(const Utf8Fault& fault);

// Bytes of the valid character that starts at `i` (1 to 4), or 0 when none starts there
// (also when `i` is past the end).
std::size_t utf8_char_length(std::string_view text, std::size_t i);

// `text` with each invalid sequence (as `find_utf8_fault` measures it, or the rest of the
// text when it ends inside one) replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace quillmar::records
