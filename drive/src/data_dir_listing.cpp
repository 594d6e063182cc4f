/*
 * Walks a data folder once into an in-memory listing, then answers existence and time queries from
 * it instead of asking the disk for each path. Both sides must form the same key: the path
 * relative to the root, made valid UTF-8 and ASCII lower-case, joined with "/". Folders that could
 * not be read completely are remembered, and a path at or below one gets no key, so its query goes
 * to the disk. The listing is a snapshot: changes made after the walk do not show in answers taken
 * from it.
 */
#include "quillmar/drive/data_dir_listing.h"

#include <cstdio>

#include "quillmar/drive/path_segments.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/entry_stat.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::drive {

namespace {

// 100-ns units since 1601; none for a time before 1601.
std::optional<std::uint64_t> filetime_of(const os::FileTime& t) {
  constexpr std::int64_t kEpochSeconds = 11644473600;  // 1601 -> 1970
  if (t.seconds < -kEpochSeconds) return std::nullopt;
  const auto secs = static_cast<std::uint64_t>(t.seconds + kEpochSeconds);
  // The 9999999 leaves room for the fraction added below, so the sum cannot wrap; later times are
  // clamped. Second 0 of 1970 gives 116444736000000000.
  if (secs > (UINT64_MAX - 9999999) / 10000000) return UINT64_MAX;
  return secs * 10000000 + static_cast<std::uint64_t>(t.nanoseconds) / 100;
}

EntryTimes times_of(const os::EntryStat& st) {
  EntryTimes out;
  if (st.birth) out.created = filetime_of(*st.birth);
  out.modified = filetime_of(st.modified);
  return out;
}

// Takes "res_0001" but neither "res_" alone nor "res_1a"; the prefix is case-sensitive.
bool is_shard_name(std::string_view name) {
  if (name.size() <= 4 || name.substr(0, 4) != "res_") return false;
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::uint32_t shard_number_of(std::string_view digits) {
  std::uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so even a very long name cannot overflow the 64-bit sum. "4294967295"
    // is kept, "4294967296" gives 0.
    if (n > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

// Keys as a debug list: ["a/b", ""], quotes and backslashes escaped.
std::string debug_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : keys[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

std::optional<EntryTimes> disk_entry_times(const std::string& path) {
  auto st = os::stat_entry(path, os::FollowLinks::kYes);
  if (!st.ok()) return std::nullopt;
  return times_of(*st);
}

// `key` is the folder's own key, empty for the root, and `remaining` counts the levels still to
// read. With a depth of 2 the root and its direct subfolders are read; a folder inside those is
// entered by name, but its contents are not. Such a cut is no failure: listing_rel_key turns
// deeper paths away by max_depth.
void list_data_dir_level(DataDirListing& listing, const std::string& folder, const std::string& key,
                         std::uint64_t remaining) {
  if (remaining == 0) return;
  if (os::fault_errno("drive.list_dir.open") != 0) {
    listing.failed_dirs.push_back(key);
    return;
  }
  auto dir = os::DirListing::open(folder);
  if (!dir.ok()) {
    listing.failed_dirs.push_back(key);
    return;
  }
  bool any_failed = false;
  std::string raw;
  for (;;) {
    auto step = dir->next_name(raw);
    if (step == os::DirListing::Step::kEnd) break;
    if (step == os::DirListing::Step::kUnreadable) {
      // One bad entry does not end the walk; the rest is still collected, and the folder is marked
      // as failed once, at the end.
      any_failed = true;
      continue;
    }
    const std::string path = os::join(folder, raw);
    // Links are not followed here, so that they can be told apart from what they point to.
    auto st = os::fault_errno("drive.list_dir.entry") != 0 ? os::SysResult<os::EntryStat>::failure(5)
                                                           : os::stat_entry(path, os::FollowLinks::kNo);
    if (!st.ok()) {
      any_failed = true;
      continue;
    }
    const std::string name = records::to_valid_utf8(raw);
    const std::string lower = records::ascii_lower(name);
    std::string rel = key.empty() ? lower : key + "/" + lower;
    bool is_dir = st->is_dir;
    if (st->is_link) {
      auto target = os::stat_entry(path, os::FollowLinks::kYes);
      if (!target.ok()) continue;  // a link without a target counts as absent
      is_dir = target->is_dir;
      // A link is entered without times, which makes listing_entry_times ask the disk for those of
      // its target.
      listing.entries.insert(rel);
    } else {
      listing.entries.insert(rel);
      listing.entry_times.insert_or_assign(rel, times_of(*st));
    }
    if (!is_dir) {
      // The first path found for a name stays, whichever folder a later file of that name is in.
      listing.file_paths.try_emplace(name, path);
      if (records::is_valid_utf8(raw)) listing.folder_files[key].push_back(raw);
      continue;
    }
    if (key.empty() && is_shard_name(raw)) listing.shard_dirs.push_back({shard_number_of(raw.substr(4)), path});
    // The falling count also ends the walk when a link leads back to a folder above it.
    list_data_dir_level(listing, path, rel, remaining - 1);
  }
  if (any_failed) listing.failed_dirs.push_back(key);
}

DataDirListing winfsp_list_data_dir(const std::string& root, std::uint64_t depth) {
  DataDirListing listing;
  listing.root = root;
  listing.max_depth = depth;
  list_data_dir_level(listing, root, "", depth);
  if (!listing.failed_dirs.empty()) {
    std::string line = "[WinFspDrive] list_data_dir: 一覧の取得に失敗したフォルダ " +
                       std::to_string(listing.failed_dirs.size()) +
                       " 件（その下は1件ごとの確認に戻す）: " + debug_list(listing.failed_dirs) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return listing;
}

std::optional<std::string> listing_rel_key(const DataDirListing& listing, const std::string& path) {
  // Splitting drops the leading "/", so "/a/b" and "a/b" would otherwise match.
  if (os::is_absolute(listing.root) != os::is_absolute(path)) return std::nullopt;
  std::vector<std::string_view> parts;
  const std::string& root = listing.root;
  // The "/" after the root is required, or root "/n/a" would also match "/n/ab".
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/' && !root.ends_with('/')) {
    // The usual case, a path made by joining onto the root: no need to split the root.
    parts = collect_nonempty_path_segments(std::string_view(path).substr(root.size()), '/');
  } else {
    auto root_parts = collect_nonempty_path_segments(root, '/');
    parts = collect_nonempty_path_segments(path, '/');
    if (parts.size() < root_parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
      if (parts[i] != root_parts[i]) return std::nullopt;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  }
  // The root itself has no key, as it is not an entry of its own listing.
  if (parts.empty() || parts.size() > listing.max_depth) return std::nullopt;
  std::string key;
  for (std::string_view part : parts) {
    // Keys are compared as text, so a dot segment would never match the entry it leads to.
    if (part == "." || part == "..") return std::nullopt;
    if (!key.empty()) key += '/';
    key += records::ascii_lower(records::to_valid_utf8(part));
  }
  for (const std::string& f : listing.failed_dirs) {
    // A failed "a" covers "a" and "a/b" but not "ab"; a failed root, the empty key, covers
    // everything.
    if (f.empty() || f == key || (key.size() > f.size() && key.compare(0, f.size(), f) == 0 && key[f.size()] == '/')) {
      return std::nullopt;
    }
  }
  return key;
}

bool listing_path_exists(const DataDirListing& listing, const std::string& path) {
  if (auto key = listing_rel_key(listing, path)) return listing.entries.contains(*key);
  return os::stat_entry(path, os::FollowLinks::kYes).ok();
}

std::optional<EntryTimes> listing_entry_times(const DataDirListing& listing, const std::string& path) {
  auto key = listing_rel_key(listing, path);
  if (key) {
    if (auto it = listing.entry_times.find(*key); it != listing.entry_times.end()) return it->second;
    // A key that is not listed means absent, without a disk check; one listed without times falls
    // through to the disk.
    if (!listing.entries.contains(*key)) return std::nullopt;
  }
  return disk_entry_times(path);
}

// All or nothing: one unreadable entry gives no set, since a partial one would make an existing
// name look absent. Links without a target are left out, as in the listing.
std::optional<std::unordered_set<std::string>> lowercase_entry_names(const std::string& folder) {
  auto dir = os::DirListing::open(folder);
  if (!dir.ok()) return std::nullopt;
  std::unordered_set<std::string> names;
  std::string raw;
  for (;;) {
    auto step = dir->next_name(raw);
    if (step == os::DirListing::Step::kEnd) return names;
    if (step == os::DirListing::Step::kUnreadable) return std::nullopt;
    const std::string path = os::join(folder, raw);
    auto st = os::stat_entry(path, os::FollowLinks::kNo);
    if (!st.ok()) return std::nullopt;
    if (st->is_link && !os::stat_entry(path, os::FollowLinks::kYes).ok()) continue;
    names.insert(records::ascii_lower(records::to_valid_utf8(raw)));
  }
}

}  // namespace quillmar::drive
