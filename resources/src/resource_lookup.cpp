/*
 * Finds a resource's file under a data directory and decides whether its body is present, a
 * placeholder link or absent. The lookups build candidate folders from disk listings and names,
 * then return the first path that exists, so the order of probing is the order of preference. The
 * absence check casts a wider net: it gathers candidates, walks the tree, looks beside the data
 * directory, and answers absent only when none of these turns anything up. Nothing is cached, so
 * an answer describes the disk at the time of the call.
 */
#include "quillmar/resources/resource_lookup.h"

#include <algorithm>
#include <vector>

#include "file_probe.h"
#include "quillmar/folders/shard_dir_name.h"
#include "quillmar/folders/text_case.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/utf8.h"

namespace quillmar::resources {

namespace {

using detail::exists;
using detail::is_folder;
using detail::listing;

// "res_" followed by at least `min_digits` ASCII digits and nothing else.
bool is_numbered_shard_name(std::string_view name, std::size_t min_digits) {
  // The length test also guards the iterator below, which starts at offset 4. With `min_digits` 4,
  // "res_0001" has the needed 8 characters, while "res_001" has 7 and is refused.
  if (name.substr(0, 4) != "res_" || name.size() < 4 + min_digits) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The numbered shard folders (four digits or more) of `folder`, in name order.
std::vector<std::string> numbered_shard_dirs(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& name : listing(folder)) {
    if (is_numbered_shard_name(records::to_valid_utf8(name), 4) && is_folder(os::join(folder, name))) {
      names.push_back(std::move(name));
    }
  }
  // Sorting makes the first hit independent of the listing's order. The order is by bytes, not by
  // number: "res_10000" comes before "res_9999".
  std::stable_sort(names.begin(), names.end());
  for (auto& name : names) name = os::join(folder, name);
  return names;
}

// The first `count` characters of `text` (an ill-formed byte counts as one character).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    // Lengths are in bytes, so the cut never splits a character: with `count` 2, "éab" moves `end`
    // from 0 to 2 to 3 and yields "éa". The fallback step of one keeps the loop moving on a bad
    // byte.
    std::size_t len = records::utf8_char_length(text, end);
    end += len == 0 ? 1 : len;
  }
  return text.substr(0, end);
}

std::optional<std::string> first_existing_in(const std::vector<std::string>& folders, const std::string& file_name) {
  for (const auto& dir : folders) {
    std::string candidate = os::join(dir, file_name);
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// The folder that holds `path`; none for "/" or a bare name.
std::optional<std::string> parent_folder(const std::string& path) {
  if (path.empty() || path == "/") return std::nullopt;
  std::string parent = os::parent_of(path);
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace

std::optional<std::string> find_resource_file(const std::string& data_dir, const std::string& file_name) {
  if (auto hit = first_existing_in(numbered_shard_dirs(data_dir), file_name)) return hit;
  if (!file_name.empty()) {
    // Only the folder name is lowered; the file name keeps its case. "ABcd.bin" is looked for as
    // "ab/ABcd.bin".
    std::string shard = folders::unicode_lower(first_chars(file_name, 2));
    std::string candidate = os::join(os::join(data_dir, shard), file_name);
    if (exists(candidate)) return candidate;
  }
  std::string direct = os::join(data_dir, file_name);
  if (exists(direct)) return direct;
  return std::nullopt;
}

// Two steps up from the missing path lies the folder that holds the shards. For
// "/d/res_0001/a.bin" that is "/d", so a copy in "/d/res_0002" is found. A path with fewer than
// two parents gives no result.
std::optional<std::string> find_in_sibling_shard_dirs(const std::string& missing_path, const std::string& file_name) {
  auto parent = parent_folder(missing_path);
  auto grandparent = parent ? parent_folder(*parent) : std::nullopt;
  if (!grandparent) return std::nullopt;
  return first_existing_in(numbered_shard_dirs(*grandparent), file_name);
}

// Depth-first search that returns the first match in listing order. `depth` counts folder levels,
// so 1 looks only at the folder's own entries, and the bound ends the recursion however deep the
// tree is.
std::optional<std::string> find_file_in_tree(const std::string& folder, std::string_view name, unsigned depth) {
  if (depth == 0) return std::nullopt;
  for (const auto& entry : listing(folder)) {
    std::string path = os::join(folder, entry);
    auto st = os::stat_path(path);
    if (!st.ok()) continue;
    // The comparison uses the repaired name, but the returned path keeps the entry's raw bytes,
    // since only those open the file.
    if (st->is_regular && records::to_valid_utf8(entry) == name) return path;
    if (st->is_dir) {
      if (auto hit = find_file_in_tree(path, name, depth - 1)) return hit;
    }
  }
  return std::nullopt;
}

BodyState classify_body_path(const std::string& path) {
  // A C path call would stop at the NUL and examine a different, shorter path.
  if (path.find('\0') != std::string::npos) return BodyState::kAbsent;
  // The link itself is examined, not its target, so a link is a placeholder even when its target
  // is gone.
  auto st = os::lstat_path(path);
  if (!st.ok()) return BodyState::kAbsent;
  if (st->is_link) return BodyState::kCloudPlaceholder;
  if (st->is_dir) return BodyState::kAbsent;
  return BodyState::kPresent;
}

BodyState verify_resource_body_absent(const std::string& data_dir, const std::string& file_name) {
  std::vector<std::string> candidates;
  for (const auto& name : listing(data_dir)) {
    std::string dir = os::join(data_dir, name);
    // One digit is enough here, against four in the lookup: calling a body absent needs the wider
    // search.
    if (records::is_valid_utf8(name) && is_numbered_shard_name(name, 1) && is_folder(dir)) {
      candidates.push_back(os::join(dir, file_name));
    }
  }
  // The stem ends at the first dot, so "a.tar.gz" gives "a". Without a dot, `find` returns npos
  // and the whole name is the stem.
  const std::string stem = file_name.substr(0, file_name.find('.'));
  candidates.push_back(os::join(os::join(data_dir, folders::resource_shard_dir_name(stem)), file_name));
  candidates.push_back(os::join(data_dir, file_name));

  bool placeholder = false;
  // A placeholder is only remembered, because a later candidate may still be the real body.
  // Present outranks placeholder, which outranks absent.
  auto seen = [&](const std::string& path) {
    BodyState s = classify_body_path(path);
    if (s == BodyState::kCloudPlaceholder) placeholder = true;
    return s == BodyState::kPresent;
  };
  for (const auto& c : candidates) {
    if (seen(c)) return BodyState::kPresent;
  }
  if (auto hit = find_file_in_tree(data_dir, file_name, 10); hit && seen(*hit)) return BodyState::kPresent;
  if (auto parent = parent_folder(data_dir)) {
    BodyState s = classify_body_path(os::join(*parent, file_name));
    if (s != BodyState::kAbsent) return s;
  }
  return placeholder ? BodyState::kCloudPlaceholder : BodyState::kAbsent;
}

std::string_view body_state_text(BodyState state) {
  switch (state) {
    case BodyState::kPresent:
      return "Present";
    case BodyState::kCloudPlaceholder:
      return "CloudPlaceholder";
    case BodyState::kAbsent:
      break;
  }
  return "Absent";
}

}  // namespace quillmar::resources
