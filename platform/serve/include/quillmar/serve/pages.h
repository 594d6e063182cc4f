#pragma once
// How the loopback host reads a page address: which window a connection speaks for, and
// which built interface file answers a path. Pure functions, thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::serve {

using QueryMap = std::map<std::string, std::string>;

// Splits and percent-decodes "a=1&b=x%20y" ("+" reads as a blank).
QueryMap parse_query(std::string_view query);

// The window label of a page: "/note-window.html" with `noteId` gives "note-<id>", the main
// page with `compact` "1" and `notebookId` gives "compact-<id>", anything else "main".
// Ids outside letters, digits, "-" and "_" fall back to "main" so that a crafted address
// cannot name a label the access table would read differently.
std::string window_label_for_page(std::string_view path, const QueryMap& query);

// The file below `root` that answers a request path: the path itself, then with ".html",
// then "/index.html" below it, then the root's "index.html". None when nothing matches or
// the path leaves the root. `root` is an absolute canonical folder.
std::optional<std::string> resolve_page_file(const std::string& root, std::string_view request_path);

// The Cache-Control of a served file by its key below the interface folder ("/index.html",
// "/assets/main-hgm5RcVE.js"): the build names every file under "/assets/" after a hash
// of its content, so those may be kept for good; every other file is checked each time.
std::string cache_control_for(std::string_view key);

}  // namespace quillmar::serve
