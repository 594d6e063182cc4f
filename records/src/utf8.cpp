#include "quillmar/records/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmar::records {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes a sequence led by `lead` must have; 0 for a byte that cannot lead one.
std::size_t sequence_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The second byte's range narrows after some leads, which keeps out overlong forms,
// surrogates and values above U+10FFFF.
bool second_byte_fits(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

// Length of the invalid sequence at the start of `s` (the longest start of a valid
// sequence, at least one byte), or 0 when `s` ends inside a sequence that could still be valid.
std::size_t fault_length(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t width = sequence_width(lead);
  std::size_t k = 1;
  for (; k < width; ++k) {
    if (k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[k]);
    if (!(k == 1 ? second_byte_fits(lead, b) : (b >= 0x80 && b <= 0xBF))) break;
  }
  return k;
}

// Index of the first byte that does not start a valid sequence, or npos. Runs of ASCII are
// passed over sixteen bytes at a time where the processor allows: note bodies and hex texts
// are mostly ASCII, and these checks run over every text the commands read and answer.
std::size_t first_fault_index(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))) == 0) {
      i += 16;
      continue;
    }
#endif
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t width = sequence_width(lead);
    if (width == 0 || fault_length(s.substr(i)) != width) return i;
    i += width;
  }
  return std::string_view::npos;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return first_fault_index(text) == std::string_view::npos; }

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const std::size_t index = first_fault_index(text);
  if (index == std::string_view::npos) return std::nullopt;
  return Utf8Fault{index, fault_length(text.substr(index))};
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
  if (fault.length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
  return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
         std::to_string(fault.index);
}

std::size_t utf8_char_length(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  const std::size_t width = sequence_width(static_cast<unsigned char>(text[i]));
  if (width == 0 || width > text.size() - i) return 0;
  return fault_length(text.substr(i, width)) == width ? width : 0;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (auto fault = find_utf8_fault(text)) {
    out.append(text.substr(0, fault->index));
    out.append(kReplacement);
    text.remove_prefix(fault->length == 0 ? text.size() : fault->index + fault->length);
  }
  out.append(text);
  return out;
}

}  // namespace quillmar::records
