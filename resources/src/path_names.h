#pragma once
// The file name that a path names: its last component, a trailing "/" or "." pieces left
// aside. None for a path that ends in ".." or names no component ("", "/", ".").
// Thread safety: pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/platform/paths.h"

namespace quillmar::resources::detail {

inline std::optional<std::string> named_file_name(std::string_view path) {
  auto parts = os::split_components(path);
  while (!parts.empty() && parts.back() == ".") parts.pop_back();
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

// The text after the last dot of the final name; none without a dot or when the only dot
// leads the name.
inline std::optional<std::string> named_extension(std::string_view path) {
  auto name = named_file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace quillmar::resources::detail
