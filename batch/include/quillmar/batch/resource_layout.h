#pragma once
// The layouts of a note's encrypted resource files inside its "._data" folder: loose files,
// two-character shard folders, and numbered folders (res_0001 ...) that each take a bounded
// number of resource groups. The name tests and orders that keep a body and its "_th"
// thumbnail together, the shard and flatten moves, and the numbered-folder migration.
// Moves are renames within the volume that never replace a file, and no walk follows a
// symbolic link (a link is neither walked nor moved). Fault points: "layout.rename" (each
// move) and "layout.marker" (each marker write).
// Thread safety: free functions without shared state; two runs on one note folder are not
// kept apart.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/records/result.h"
#include "quillmar/shell/command.h"

namespace quillmar::batch {

// The id a body and its thumbnail share: the name before its last "." (all of it without
// one, empty when the last "." is the first character), less one trailing "_th".
std::string resource_id_from_file_name(std::string_view name);
// True when that base has at least 3 bytes and ends with "_th" (case-sensitive).
bool is_thumbnail_name(std::string_view name);
// Strict orders for a stable sort: bodies before thumbnails; paths with more components
// before those with fewer.
bool compare_resource_names(std::string_view a, std::string_view b);
bool compare_paths_deepest_first(std::string_view a, std::string_view b);

// The file-name classes of the moves; `ext` carries its own leading dot and may be empty.
bool is_movable_resource_name(std::string_view name, std::string_view ext);
bool is_movable_resource_or_thumbnail(std::string_view name, std::string_view ext);
bool is_shard_candidate_name(std::string_view name, std::string_view ext);

// Moves the loose resource files of `note_folder`/._data into their shard folders, once
// (".shard_v1"); an error text in the Status message.
Status shard_encrypted_resources(const std::string& note_folder, std::string_view ext);
// Brings every file with `ext` below ._data back into it, once (".flat_v1").
Status flatten_encrypted_resources(const std::string& note_folder, std::string_view ext);

// Whether the data folder `data_dir` still needs the numbered-folder migration.
bool res_shard_state(const std::string& data_dir);
// The numbered-folder migration of one note folder: every resource id known with the
// number of the folder that holds it, or an error text.
Result<std::vector<std::pair<std::string, std::uint32_t>>> migrate_note_to_res_shard(const std::string& note_folder,
                                                                                     std::string_view ext,
                                                                                     std::uint32_t cap,
                                                                                     const std::string& notebook_root);

void register_layout_commands(shell::CommandTable& table);

}  // namespace quillmar::batch
