/*
 * Derives a folder name from the first two characters of a file name, lower-cased, with
 * underscores standing in for missing ones.
 */
#include "quillmar/folders/shard_dir_name.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "quillmar/folders/text_case.h"

namespace quillmar::folders {

namespace {

// Byte length of the first `count` characters; an ill-formed sequence counts as one.
std::size_t prefix_length(std::string_view text, int count) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // Two UTF-8 characters take at most eight bytes, so the cap changes no result.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 16));
  std::int32_t i = 0;
  for (int n = 0; n < count && i < length; ++n) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    (void)c;
  }
  return static_cast<std::size_t>(i);
}

}  // namespace

std::string resource_shard_dir_name(std::string_view file_name) {
  if (file_name.empty()) return "__";
  // "A" gives "a_", while "Ab.png" goes on to give "ab".
  if (prefix_length(file_name, 1) == file_name.size()) return unicode_lower(file_name) + "_";
  return unicode_lower(file_name.substr(0, prefix_length(file_name, 2)));
}

}  // namespace quillmar::folders
