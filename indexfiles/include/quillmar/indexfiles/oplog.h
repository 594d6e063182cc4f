#pragma once
// The operation log of the interface: `oplog.json` (the newest 500 entries, oldest
// first) and `oplog-settings.json` (the recording switch), both in the application data
// folder, with the switch cached in OpLogState.
//
// Each function below is one command's whole run: it locks `state.mu` first and holds it
// across all its file work, so the commands of this process never interleave. Files are
// replaced through a ".tmp" sibling that is fsynced and renamed over.
//
// The log is never dropped behind the user's back: a settings file found missing is
// recreated (recording off) without deleting the log, and an append whose read of an
// existing log fails for a passing reason refuses ("oplog_read_failed: <os error>")
// instead of starting a new log. A log that is oversized or not a log document is
// replaced by the next append.
// Thread safety: any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/indexfiles/index_locks.h"
#include "quillmar/records/index_records.h"
#include "quillmar/records/result.h"

namespace quillmar::indexfiles {

inline constexpr std::uint64_t kOpLogFileLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kOpLogMaxEntries = 500;
inline constexpr const char* kOpLogName = "oplog.json";
inline constexpr const char* kOpLogSettingsName = "oplog-settings.json";

// Whether recording is on. Never fails: whatever goes wrong reads as off.
bool oplog_get_enabled(OpLogState& state, const std::string& data_dir);

// Stores the switch when it differs from what is loaded, or when nothing could be
// loaded. Errors: "app_data_dir_unavailable: ...", the write errors below.
Status oplog_set_enabled(OpLogState& state, const std::string& data_dir, bool enabled);

// The log, oldest first; empty while recording is off, and for a missing, oversized,
// unreadable or malformed log.
Result<std::vector<records::OpLogEntry>> oplog_get_entries(OpLogState& state, const std::string& data_dir);

// Appends `entry` while recording is on (otherwise drops it), keeping the newest 500.
Status oplog_append(OpLogState& state, const std::string& data_dir, records::OpLogEntry entry);

// Deletes the log and a left-over temporary sibling; the switch is not touched.
// Error: "remove_failed: <os error>".
Status oplog_clear(OpLogState& state, const std::string& data_dir);

// Replaces `path` with `bytes`. Errors: "create_dir_failed: ", "tmp_create_failed: ",
// "tmp_write_failed: ", "tmp_sync_failed: ", "rename_failed: ", each with the OS error;
// the target is unchanged after any of them.
Status oplog_atomic_write(const std::string& path, const std::string& bytes);

// The pretty-printed texts of the two files.
Result<std::string> oplog_file_text(const std::vector<records::OpLogEntry>& entries);
Result<std::string> oplog_settings_text(bool enabled);

}  // namespace quillmar::indexfiles
