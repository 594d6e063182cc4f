#pragma once
// The existence tests the resource lookups share. A name holding a NUL byte names no file:
// the system would read only its front part.
// Thread safety: free functions.
#include <string>
#include <vector>

#include "quillmar/platform/files.h"

namespace quillmar::resources::detail {

// Its metadata can be read, links followed (a folder counts).
inline bool exists(const std::string& path) { return path.find('\0') == std::string::npos && os::stat_path(path).ok(); }

// A folder, links followed.
inline bool is_folder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  auto st = os::stat_path(path);
  return st.ok() && st->is_dir;
}

// The names in a folder in the order the system lists them; none when it cannot be listed.
inline std::vector<std::string> listing(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return {};
  auto names = os::list_dir(folder);
  return names.ok() ? std::move(*names) : std::vector<std::string>{};
}

}  // namespace quillmar::resources::detail
