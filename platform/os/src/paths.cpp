/*
 * Path helpers of two kinds: canonicalize and canonicalize_lenient ask the file system and follow
 * links, while the rest work on the text alone. The lenient form ties them together by normalizing
 * the text, resolving the part that exists and joining the remainder back on.
 */
#include "quillmar/platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "quillmar/platform/os_error.h"

namespace quillmar::os {

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<std::string> canonicalize(const std::string& path) {
  if (holds_nul(path)) return status_from_errno(EINVAL);
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return status_from_errno(errno);
  return std::string(buf);
}

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Drops `.` and repeated slashes and lets `..` cancel the part before it. `/a/../../b` gives `/b`,
// since nothing lies above the root, but the relative `a/../../b` must keep its extra step and
// gives `../b`.
std::string lexically_normal(std::string_view path) {
  bool abs = is_absolute(path);
  std::vector<std::string> parts;
  for (auto& c : split_components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back(c);
      continue;
    }
    parts.push_back(c);
  }
  std::string out = abs ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> canonicalize_lenient(const std::string& path) {
  std::string norm = lexically_normal(path);
  std::string head = norm;
  std::vector<std::string> tail;
  for (;;) {
    auto c = canonicalize(head);
    if (c.ok()) {
      std::string out = *c;
      // The tail was gathered from the last name upward, so it is joined in reverse. If only
      // `/srv` exists, `/srv/new/x` collects `x`, then `new`, and comes back as `new/x` under the
      // resolved `/srv`.
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = join(out, *it);
      return out;
    }
    // Only a missing path is worth retrying one level up. The root and `.` have no parent left to
    // try, so stopping there also ends the loop.
    if (!c.status().IsNotFound() || head == "/" || head == "." || head.empty()) return c.status();
    tail.push_back(file_name(head));
    head = parent_of(head);
    if (head.empty()) head = ".";
  }
}

std::string join(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Trailing slashes are ignored, so `/a/b/` gives `b`, while `/` alone gives an empty name.
std::string file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Compares whole components, so `/a/bc` is not within `/a/b`, while a path is within itself.
// Neither `..` nor links are resolved, so callers pass normalized paths.
bool is_within(std::string_view root, std::string_view child) {
  auto r = split_components(root), c = split_components(child);
  if (is_absolute(root) != is_absolute(child) || c.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] != c[i]) return false;
  }
  return true;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace quillmar::os
