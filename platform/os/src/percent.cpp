/*
 * Percent-encodes bytes and decodes them again, strictly or leniently. Both decoders rely on
 * escape_at, and differ in what a malformed escape does: one rejects the whole text, the other
 * copies the percent sign as it stands.
 */
#include "quillmar/platform/percent.h"

#include "quillmar/records/text.h"

namespace quillmar::os {
namespace {

// The byte of the escape at text[i] ("%XX"), or -1 when there is none.
int escape_at(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text: `%4` has size 2, so 0 + 2 >= 2 gives -1, while `%41`
  // passes and gives 4 * 16 + 1 = 65.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = records::hex_digit_value(text[i + 1]);
  const int lo = records::hex_digit_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string percent_encode(std::string_view bytes, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 gives 12 and 3, hence `%C3`.
  for (unsigned char c : bytes) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      const int byte = escape_at(text, i);
      // Only negative means malformed; `%00` is valid and puts a NUL byte into the result.
      if (byte < 0) return std::nullopt;
      out += static_cast<char>(byte);
      // Together with the loop's own step this passes the three characters of the escape.
      i += 2;
    } else {
      out += plus_is_space && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = escape_at(text, i);
    if (byte >= 0) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace quillmar::os
