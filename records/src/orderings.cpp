/*
 * Orders snapshot names by what follows their prefix, and paths by depth; both sorts are stable,
 * so ties keep their incoming order.
 */
#include "quillmar/records/orderings.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace quillmar {
namespace {

struct SnapshotKey {
  std::string_view rest;
  int kind;  // 0 published ("notes-"), 1 local ("localsnap-")
};

std::optional<SnapshotKey> snapshot_key(const std::string& name) {
  std::string_view n(name);
  if (n.substr(0, 10) == "localsnap-") return SnapshotKey{n.substr(10), 1};
  if (n.substr(0, 6) == "notes-") return SnapshotKey{n.substr(6), 0};
  return std::nullopt;
}

}  // namespace

// Names with neither prefix come first and tie with one another. With equal rests the published
// one leads: "notes-5" sorts before "localsnap-5", and both before "notes-6".
bool snapshot_name_less(const std::string& a, const std::string& b) {
  auto ka = snapshot_key(a), kb = snapshot_key(b);
  if (!ka || !kb) return !ka && kb;
  int c = ka->rest.compare(kb->rest);  // char_traits<char> compares as unsigned bytes
  if (c != 0) return c < 0;
  return ka->kind < kb->kind;
}

void sort_snapshot_names(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(), snapshot_name_less);
}

// Counts runs of non-slash characters, so doubled and trailing slashes add nothing: "a//b/" is 2,
// "/a/b" is 3, "/" is 1 and "" is 0.
std::size_t path_depth(const std::string& path) {
  std::size_t depth = 0;
  bool in_component = false;
  for (char c : path) {
    if (c == '/') {
      in_component = false;
    } else if (!in_component) {
      in_component = true;
      ++depth;
    }
  }
  if (!path.empty() && path[0] == '/') ++depth;  // the root counts as a component
  return depth;
}

// A path is deeper than its ancestors, so children come before the directories that hold them.
void sort_paths_deepest_first(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return path_depth(a) > path_depth(b); });
}

}  // namespace quillmar
