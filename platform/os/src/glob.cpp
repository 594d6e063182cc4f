/*
 * Matches text against a shell wildcard with fnmatch; flags 0 let `*` cross a slash, and a NUL
 * byte in either never matches.
 */
#include "quillmar/platform/glob.h"

#include <fnmatch.h>

#include <string>

namespace quillmar::os {

bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace quillmar::os
