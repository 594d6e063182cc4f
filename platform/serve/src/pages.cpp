/*
 * Turns the path and query of a request into two answers: the label of the window a page stands
 * for, and the file below the interface root that serves it. Queries are split by parse_query
 * first, and window_label_for_page reads the resulting map. It expects a path already
 * percent-decoded, whereas resolve_page_file takes the raw one and decodes it itself. Nothing here
 * keeps state between calls.
 */
#include "quillmar/serve/pages.h"

#include <vector>

#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"

namespace quillmar::serve {

namespace {

// An empty id fails, so a missing parameter, which value_of gives as an empty view, ends in the
// label "main".
bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The view points into the map's own string and is valid only while `q` keeps that entry.
std::string_view value_of(const QueryMap& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string_view{} : std::string_view(it->second);
}

}  // namespace

QueryMap parse_query(std::string_view query) {
  QueryMap out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Decoding comes after the split, so an escaped '&' or '=' stays part of its key or value. In
    // "a&b=1", "a" gets an empty value.
    auto key = os::percent_decode(pair.substr(0, eq), true);
    auto value = os::percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace(std::move(*key), std::move(*value));  // the first of repeated keys wins
  }
  return out;
}

std::string window_label_for_page(std::string_view path, const QueryMap& query) {
  if (path == "/note-window.html" || path == "/note-window") {
    std::string_view id = value_of(query, "noteId");
    if (is_safe_id(id)) return "note-" + std::string(id);
    return "main";
  }
  if ((path == "/" || path == "/index.html" || path == "/index") && value_of(query, "compact") == "1") {
    std::string_view id = value_of(query, "notebookId");
    if (is_safe_id(id)) return "compact-" + std::string(id);
  }
  return "main";
}

std::optional<std::string> resolve_page_file(const std::string& root, std::string_view request_path) {
  auto decoded = os::percent_decode(request_path);
  if (!decoded) return std::nullopt;
  std::string path = *decoded;
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::vector<std::string> parts;
  // The checks see decoded text, so "%2e%2e" is refused just like "..".
  for (auto& part : os::split_components(path)) {
    // Nothing of the built interface lives above its folder or in hidden files.
    if (part == ".." || part == "." || part.empty() || part.front() == '.' || part.find('\0') != std::string::npos)
      return std::nullopt;
    parts.push_back(part);
  }
  std::string key;
  for (auto& p : parts) key += (key.empty() ? "" : "/") + p;
  if (key.empty()) key = "index.html";
  auto regular = [&](const std::string& rel) -> std::optional<std::string> {
    std::string full = os::join(root, rel);
    // Links are resolved before the containment test, so one leading out of `root` is refused.
    auto canon = os::canonicalize(full);
    if (!canon.ok() || !os::is_within(root, *canon) || !os::is_regular_file(*canon)) return std::nullopt;
    return *canon;
  };
  // For "notes/a" this tries "notes/a", "notes/a.html", "notes/a/index.html", then the root's
  // "index.html".
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("index.html")}) {
    if (auto f = regular(candidate)) return f;
  }
  return std::nullopt;
}

std::string cache_control_for(std::string_view key) {
  if (key.rfind("/assets/", 0) == 0) return "private, max-age=31536000, immutable";
  return "no-cache";
}

}  // namespace quillmar::serve
