/*
 * Text helpers that work on bytes: ASCII tests and case folding, bounded decimal parsing, hex in
 * both directions, Unicode white space trimming and parent paths. They keep no state between
 * calls; the hex functions share two constant tables. Text that does not parse comes back as
 * nullopt, -1 or false. Trimming first has utf8_char_length confirm a whole character, because
 * code_point_at reads its bytes without checking them.
 */
#include "quillmar/records/text.h"

#include <array>

#include "quillmar/records/utf8.h"

namespace quillmar::records {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool all_ascii_digits(std::string_view text) {
  // Empty text is refused here, unlike in is_ascii and is_lower_hex, which accept it.
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Takes at most one sign, so "+-5" fails on the second one and a lone "-" fails as empty. The
// magnitude is bounded by the int64 maximum for both signs, which keeps the negation from
// overflowing and also means the int64 minimum itself is refused.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_unsigned_decimal(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!magnitude) return std::nullopt;
  const auto v = static_cast<std::int64_t>(*magnitude);
  return negative ? -v : v;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With max 255 and v 25, a digit 5 gives (255 - 5)
    // / 10 = 25 and passes, while 6 gives 24 and is refused. The d > max test comes first because
    // max - d would wrap for a max below 9.
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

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

// Upper-case digits are refused here although hex_digit_value and decode_hex_into accept them.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The caller provides room for two characters per byte; no terminator is written. The high nibble
// goes first, so 0x3f becomes "3f".
void write_hex(std::span<const std::uint8_t> bytes, char* out) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  write_hex(bytes, out.data());
  return out;
}

std::string encode_hex(std::string_view bytes) {
  return encode_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// out must hold text.size() / 2 bytes. The length should be even: a last unpaired character is
// neither read nor reported. On false, out has already been written and its contents mean nothing.
bool decode_hex_into(std::string_view text, std::uint8_t* out) {
  // Without a branch per digit: a digit's value never sets the high nibble, a non-digit's
  // always does, so one test after the loop tells whether any was bad (blobs are long).
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::uint8_t hi = kDigitValues[static_cast<unsigned char>(text[i])];
    const std::uint8_t lo = kDigitValues[static_cast<unsigned char>(text[i + 1])];
    seen |= static_cast<std::uint8_t>(hi | lo);
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return (seen & 0xf0) == 0;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Requires a valid sequence of len bytes at i. The mask drops the length marker from the lead
// byte, and each further byte adds six bits: E3 80 80 with len 3 keeps 0x3 and yields U+3000.
// One-byte characters return early because the mask for len 1 would also cut a payload bit.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
  if (len == 1) return p[0];
  char32_t cp = p[0] & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

namespace {
// Bytes of the White_Space character that starts at text[i], 0 for none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const std::size_t len = utf8_char_length(text, i);
  return len != 0 && is_unicode_white_space(code_point_at(text, i, len)) ? len : 0;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Returns a view into the caller's text, so it lives no longer than that text. Bytes that are not
// valid UTF-8 count as no white space and stop the trimming at that end.
std::string_view trim_unicode_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text, 0)) text.remove_prefix(n);
  while (!text.empty()) {
    // The last character starts at the last byte that is no continuation byte; a
    // White_Space character is at most three bytes long.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 && is_continuation(text[start])) --start;
    const std::size_t n = white_space_at(text, start);
    // The character found must reach the very end. For a space followed by a stray continuation
    // byte, start lands on the space but n covers only that one byte, so nothing is cut.
    if (n == 0 || start + n != text.size()) break;
    text.remove_suffix(n);
  }
  return text;
}

// Only the part before the first dot counts, without its trailing spaces and in any case:
// "NUL.txt" and "con .log" match. Ports need one digit from 1 to 9, so "com0" and "com10" do not.
bool is_device_name(std::string_view name) {
  std::string head = ascii_lower(name.substr(0, name.find('.')));
  while (!head.empty() && head.back() == ' ') head.pop_back();
  if (head == "con" || head == "prn" || head == "aux" || head == "nul") return true;
  return head.size() == 4 && (head.starts_with("com") || head.starts_with("lpt")) && head[3] >= '1' && head[3] <= '9';
}

// Trailing slashes go first, so "a/b/" gives "a", where parent_of_as_written gives "a/b". One
// character is always left, which keeps "/" as its own parent.
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return parent_of_as_written(path);
}

std::string parent_of_as_written(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Gives nullopt where parent_of would give "" or name the root as its own parent: for "", "/",
// "//" and a bare "a". "/a" still has the parent "/".
std::optional<std::string> parent_if_any(std::string_view path) {
  if (path.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  std::string parent = parent_of(path);
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace quillmar::records
