#pragma once
// Staging folders of preservation sessions: the name a staging folder carries, its creation
// with the sync client's ignore mark, the removal of that mark and of the heartbeat files,
// and the file move every preservation step uses.
//
// A staging name is ".pvstage_" + final folder name (one byte or more, may hold "_") + "_"
// + 13 ASCII digits (creation time, Unix ms) + ".tmp"; the last "_" separates, case
// matters. The ignore mark is the extended attribute of os::kDropboxIgnoredAttr.
// Fault points: "preserve.staging.after_mkdir" (between creating the folder and marking
// it) and "preserve.staging.mark" (the mark's write; an armed errno fails it as the
// attribute call would, so 95 reads as a volume without user attributes).
// Thread safety: plain file work, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"

namespace quillmar::preserve {

// (final folder name, creation time), or none when `name` is no staging name.
std::optional<std::pair<std::string, std::uint64_t>> parse_staging_dir_name(std::string_view name);

// One non-recursive mkdir of `path` (mode 0755), then the ignore mark. Errors:
// "staging_create_failed: exists" (the name exists; nothing is touched) or
// "staging_create_failed: os=<errno>" (a missing parent is os=2). A mark that fails is no
// error: "unsupported" when the volume keeps no user attributes, "unconfirmed" when the
// write failed otherwise or the read-back is not exactly "1"; the folder stays.
Result<records::StagingMarkResult> create_marked_staging_dir(const std::string& path);

// The last name of `path` ("/a/b/", "/a/b/." give "b"); none for "/", "", ".", a path
// ending in "..", or a name that is not valid UTF-8. The commands answer "invalid_path".
std::optional<std::string> final_path_name(std::string_view path);

// Removes the ignore mark of a folder (none there is success). "not_a_directory" when
// `path` is no existing folder (links followed), "clear_dropbox_ignored_failed: <os text>".
Status clear_dropbox_ignored_dir(const std::string& path);

// Removes ".pvheartbeat.tmp", then ".pvheartbeat" (missing ones are fine) from a finished
// notebook folder. Errors, in order: "invalid_path", "not_a_final_notebook_folder" (its
// name begins with "."), "not_a_directory", "remove_heartbeat_failed: <os text>" (the
// first failure; the second file is then left).
Status remove_final_heartbeat_files(const std::string& notebook_path);

// The encryption fingerprint ("enc:" + hex SHA-256 of the salt) of the notebook folder's
// ".notebookinfo", or none: a missing or unreadable file, text that is not JSON, no
// "encryption" object or an identity of another kind all give none.
std::optional<std::string> source_notebook_fingerprint(const std::string& notebook_path);

// Flags of move_file_ex.
inline constexpr std::uint8_t kMoveNoReplace = 0;
inline constexpr std::uint8_t kMoveReplaceExisting = 1;

// Moves a file or folder. kMoveNoReplace: renameat2(RENAME_NOREPLACE), never over an
// existing name; kMoveReplaceExisting: rename(2), replacing a file (or an empty folder).
// No syncs of its own. 0, or the errno of the failed call (never 0 then); os::is_exists
// tells "the destination name exists" (EEXIST, ENOTEMPTY).
int move_file_ex(const std::string& from, const std::string& to, std::uint8_t flags);

}  // namespace quillmar::preserve
