#pragma once
// Finding a resource file by name in a note's data folder "._data": in a numbered shard
// folder ("res_" and digits), in the two-character shard folder named after the file, or
// in the data folder itself; and telling whether a resource body still exists anywhere
// near a data folder. All of it only reads, and none of it remembers anything.
//
// The lookups test existence only (links followed; a folder of that name counts too). A
// folder or entry that cannot be read counts as holding nothing; nothing here fails.
// Thread safety: free functions, any thread, several at once.
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::resources {

// The first of: each numbered shard folder of `data_dir` (four digits or more, sorted by
// name) joined with `file_name`; the folder of the first two characters of `file_name`
// lower-cased; `data_dir` itself. None when the file is in none of them.
std::optional<std::string> find_resource_file(const std::string& data_dir, const std::string& file_name);

// For a missing file: `file_name` in the numbered shard folders of the path's grandparent
// (a resource moved from one numbered folder into another). None without a grandparent.
std::optional<std::string> find_in_sibling_shard_dirs(const std::string& missing_path, const std::string& file_name);

// Depth-first, in listing order: the first regular file (links followed) named exactly
// `name` within `depth` levels of `folder` (depth 1: its own entries only). None at depth 0.
std::optional<std::string> find_file_in_tree(const std::string& folder, std::string_view name, unsigned depth);

enum class BodyState { kPresent, kAbsent, kCloudPlaceholder };

// The entry itself, links not followed: absent when it cannot be read or is a real folder;
// a symbolic link stands for the reparse points of other systems (an online-only synced
// file), so it is a placeholder; anything else is present.
BodyState classify_body_path(const std::string& path);

// Whether the body `file_name` of a resource exists in or near `data_dir`: present as soon
// as one real copy is found, a placeholder when only links were found, else absent.
BodyState verify_resource_body_absent(const std::string& data_dir, const std::string& file_name);

// "Present", "Absent" or "CloudPlaceholder".
std::string_view body_state_text(BodyState state);

}  // namespace quillmar::resources
