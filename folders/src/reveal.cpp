/*
 * Turns a relative path into checked components and finds what can be shown for them under a root.
 * The parser comes first; the resolver then tries the full path and drops trailing components
 * until something exists, at worst reaching the root. Its answer is a canonical path with a mode,
 * open for a folder or select for an item. The root must itself be canonical, because results are
 * compared with it directly.
 */
#include "quillmar/folders/reveal.h"

#include <algorithm>

#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"

namespace quillmar::folders {
namespace {

bool segment_ok(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // Refuses names made up of dots and spaces alone, such as "...".
  if (s.find_first_not_of(" .") == std::string_view::npos) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("*<>?|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return !records::is_device_name(s);
}

}  // namespace

std::optional<std::vector<std::string>> parse_reveal_rel_path(std::string_view rel_path) {
  if (rel_path.empty()) return std::nullopt;
  // The length 3 is needed because the literal starts with NUL and would otherwise count as empty.
  if (rel_path.find_first_of(std::string_view("\0\":", 3)) != std::string_view::npos) return std::nullopt;
  if (rel_path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  // "." stands for the root: an empty list, unlike the nullopt of a refusal.
  if (rel_path == ".") return out;
  for (std::size_t start = 0;;) {
    std::size_t slash = rel_path.find('/', start);
    std::string_view seg =
        rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a//b" and "a/" each yield an empty segment and are refused here.
    if (!segment_ok(seg)) return std::nullopt;
    out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool has_clsid_suffix(std::string_view name) {
  std::size_t dot = name.rfind(".{");
  if (dot == std::string_view::npos) return false;
  std::string_view braced = name.substr(dot + 1);
  // 38 is two braces around 36 characters, grouped 8-4-4-4-12 by the hyphens checked below.
  if (braced.size() != 38 || braced.back() != '}') return false;
  std::string_view id = braced.substr(1, 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : records::hex_digit_value(id[i]) < 0) return false;
  }
  return true;
}

Result<RevealTarget> resolve_reveal_target(const std::string& root, const std::vector<std::string>& components) {
  const Status unavailable = Status::Error("reveal_unavailable");
  const std::size_t n = components.size();
  // k is the number of leading components kept: for two components it runs 2, 1, 0.
  for (std::size_t k = n + 1; k-- > 0;) {
    std::string candidate = root;
    for (std::size_t i = 0; i < k; ++i) candidate = os::join(candidate, components[i]);
    auto canonical = os::canonicalize(candidate);
    if (!canonical.ok()) {
      if (k == 0) return unavailable;
      continue;
    }
    // Tested on the canonical path, so a link that leads out of the root is caught. This ends the
    // search instead of trying the parent.
    if (!os::is_within(root, *canonical)) return Status::Error("reveal_outside");
    const bool is_root = *canonical == root;
    auto meta = os::stat_path(*canonical);
    if (meta.ok() && meta->is_dir) {
      // A folder named like a shell namespace object is shown as an item, not entered.
      if (!has_clsid_suffix(os::file_name(*canonical))) return RevealTarget{*canonical, shell::RevealMode::kOpen};
      if (is_root) return unavailable;
      return RevealTarget{*canonical, shell::RevealMode::kSelect};
    }
    // Only the full path may resolve to a file. For "a/b" with a file "a", the shorter "a" is
    // passed over and the root is opened.
    if (k == n) {
      if (is_root) return unavailable;
      return RevealTarget{*canonical, shell::RevealMode::kSelect};
    }
    if (k == 0) return unavailable;
  }
  return unavailable;
}

}  // namespace quillmar::folders
