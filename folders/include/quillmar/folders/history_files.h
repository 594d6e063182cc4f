#pragma once
// History files of a note: <note folder>/._history/<name>, one file per earlier version,
// written once and never replaced. The name is an optional prefix ("conflict_",
// "conflict_local_", "conflict_cloud_", "pre_conflict_local_", "pre_rollback_local_"), a
// stamp of 8 digits, "T" and 6 digits, and ".html" or ".enc". The file gets its requested
// last-write time before it takes its final name, so a visible history file always
// carries it.
// Thread safety: blocking file calls; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmar/records/result.h"

namespace quillmar::folders {

// The largest time the records' 100-nanosecond file time can hold, in milliseconds.
inline constexpr std::int64_t kMaxHistoryMillis = 910'692'730'085'477;

// Stamp and extension only, no prefix.
bool is_history_file_name(std::string_view name);
// The whole grammar: a prefix, then is_history_file_name.
bool is_prefixed_history_file_name(std::string_view name);

// True when written; false when anything (a link not followed) stands at `path`. Errors,
// with no temporary file left behind: "history_write_invalid_path",
// "history_write_invalid_name", "history_write_not_history_dir",
// "history_write_note_folder_missing", "history_write_invalid_time" (below 1 or above
// kMaxHistoryMillis), "history_write_mkdir_failed: ", "history_write_failed: ",
// "history_write_mtime_unset", "history_write_move_failed: " (with the system text).
Result<bool> write_history_file(const std::string& path, std::string_view text, std::int64_t mtime_ms);

}  // namespace quillmar::folders
