#pragma once
// DataDirListing: one recursive listing of a note's data folder, taken at mount time so
// that finding each resource's encrypted file, its times and the shard folders' fill are
// set and map lookups instead of disk probes. Folders that could not be read completely
// are recorded; every question about a path below one goes back to the disk.
// Thread safety: a plain value filled by one thread; `parent_names` is filled lazily by
// its reader, so one thread at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillmar::drive {

// A folder "res_" + digits directly in the data folder; `number` 0 when above u32.
struct ShardDir {
  std::uint32_t number = 0;
  std::string path;
};

// 100-nanosecond units since 1601-01-01 UTC; a birth time the file system does not keep
// is absent.
struct EntryTimes {
  std::optional<std::uint64_t> created;
  std::optional<std::uint64_t> modified;
};

// Relative keys: the path below `root`, each component as valid UTF-8, ASCII-lower-cased,
// joined by "/" ("a/b/photo.png"); the root itself has none.
struct DataDirListing {
  std::string root;
  std::vector<ShardDir> shard_dirs;
  std::vector<std::string> failed_dirs;                                    // "" is the root
  std::unordered_set<std::string> entries;                                 // broken links left out
  std::unordered_map<std::string, std::string> file_paths;                 // name (case kept) -> first path met
  std::unordered_map<std::string, EntryTimes> entry_times;                 // links have none
  std::unordered_map<std::string, std::vector<std::string>> folder_files;  // "" is the root
  std::uint64_t max_depth = 0;
  // Outer none: not looked at yet; inner none: the parent could not be listed completely.
  std::optional<std::optional<std::unordered_set<std::string>>> parent_names;
};

// Never fails; writes one line to stderr naming the folders it could not list.
DataDirListing winfsp_list_data_dir(const std::string& root, std::uint64_t depth);
void list_data_dir_level(DataDirListing& listing, const std::string& folder, const std::string& key,
                         std::uint64_t remaining);

// The relative key of `path`, or none when the listing cannot vouch for it (outside the
// root, the root itself, deeper than `max_depth`, or below a failed folder).
std::optional<std::string> listing_rel_key(const DataDirListing& listing, const std::string& path);
bool listing_path_exists(const DataDirListing& listing, const std::string& path);
std::optional<EntryTimes> listing_entry_times(const DataDirListing& listing, const std::string& path);

// The ASCII-lower-cased names in `folder` (broken links left out), or none when it cannot
// be listed completely.
std::optional<std::unordered_set<std::string>> lowercase_entry_names(const std::string& folder);

// The stat times of a path (links followed) in the listing's unit; none when unreadable.
std::optional<EntryTimes> disk_entry_times(const std::string& path);

}  // namespace quillmar::drive
