/*
 * Turns paths into keys for comparison by unifying separators, trimming trailing ones and lowering
 * case: "A\B\" and "a/b" both become "a/b", or "a\b" in the backslash form.
 */
#include "quillmar/folders/path_keys.h"

#include <algorithm>

#include "quillmar/folders/text_case.h"

namespace quillmar::folders {

std::string normalize_path_key(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  while (!key.empty() && key.back() == '/') key.pop_back();
  // A path of separators only has become the empty key.
  return unicode_lower(key);
}

std::string normalize_path_key_win(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '/', '\\');
  std::size_t end = key.find_last_not_of('\\');
  if (end != std::string::npos) key.resize(end + 1);  // all separators: kept untrimmed
  return unicode_lower(key);
}

}  // namespace quillmar::folders
