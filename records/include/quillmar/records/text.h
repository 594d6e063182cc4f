#pragma once
// Byte-level text helpers every layer shares: ASCII case and digits, decimal and
// hexadecimal numbers, a UTF-8 character's code point, the Unicode White_Space property,
// reserved device names and the folder part of a path. The one copy of each rule; where
// callers need different edge rules, each rule has its own name. Thread safety: pure
// functions.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::records {

// Whether every byte is below 0x80 (true for the empty text).
bool is_ascii(std::string_view text);

// ASCII case: only A to Z change; every other byte (UTF-8 included) stays as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Whether `a` and `b` are the same once both are ASCII lower-cased.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// One or more bytes, each 0 to 9; false for the empty text.
bool all_ascii_digits(std::string_view text);

// A signed decimal integer filling the whole text: an optional "+" or "-", then one or more
// digits. None for anything else and for a magnitude above INT64_MAX (so INT64_MIN itself
// is refused too).
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);
// Digits only (no sign), one or more, whose value is at most `max`; none otherwise.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// Hexadecimal: two digits per byte, high nibble first. Encoders write lower case; readers
// take either case.
// The value of one digit, or -1.
int hex_digit_value(char c);
// Whether every byte is 0 to 9 or a to f (true for the empty text).
bool is_lower_hex(std::string_view text);
// Writes 2 * bytes.size() digits at `out`.
void write_hex(std::span<const std::uint8_t> bytes, char* out);
std::string encode_hex(std::span<const std::uint8_t> bytes);
std::string encode_hex(std::string_view bytes);
// Decodes `text` (of even length) into text.size() / 2 bytes at `out`; false when a byte
// is no digit, `out` then holding garbage the caller wipes or drops.
bool decode_hex_into(std::string_view text, std::uint8_t* out);

// The code point of the character of `len` bytes that starts at text[i], `len` being what
// utf8_char_length measured there (1 to 4); a lone byte (`len` 1) reads as its own value.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t len);

// Whether `c` has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// `text` without the White_Space characters at either end; bytes that are not valid UTF-8
// are never white space.
std::string_view trim_unicode_white_space(std::string_view text);

// Whether a path segment names a reserved device of the other desktop system: CON, PRN,
// AUX, NUL, COM1 to COM9 or LPT1 to LPT9 in any ASCII case, judged on the part before the
// first "." with trailing spaces dropped ("con .txt" is one).
bool is_device_name(std::string_view name);

// The folder part of a path, three rules:
// parent_of drops trailing "/" first: "a/b/" -> "a", "/a" -> "/", "/" -> "/", "a" -> "".
std::string parent_of(std::string_view path);
// parent_of_as_written cuts at the last "/" as the text stands: "a/b/" -> "a/b",
// "/a" -> "/", "/" -> "/", "a" -> "".
std::string parent_of_as_written(std::string_view path);
// parent_if_any is parent_of, but none for a path that has no folder above it: a bare
// name, "" and "/" itself.
std::optional<std::string> parent_if_any(std::string_view path);

}  // namespace quillmar::records
