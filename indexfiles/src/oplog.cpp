/*
 * Keeps the operation log and its recording switch as two JSON files, with the switch cached in
 * OpLogState. The public commands take the state's mutex first; reading and appending then load
 * the switch and go no further while it is off. An append reads the whole log, adds the entry,
 * trims the oldest and replaces the file, so the mutex must be held from the read to the write or
 * an entry could be lost.
 */
#include "quillmar/indexfiles/oplog.h"

#include <mutex>

#include "quillmar/indexfiles/tagged_file.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"

namespace quillmar::indexfiles {

using records::OpLogEntry;
using records::OpLogSettings;
namespace {

Result<std::string> app_data_dir_for_oplog(const std::string& data_dir) {
  if (data_dir.empty()) return Status::Error("app_data_dir_unavailable: no application data folder");
  return data_dir;
}

Result<std::string> pretty(const Json& value) {
  try {
    // Strict handling makes the dump throw on text that is not UTF-8. The exception becomes an
    // error here, before a file is opened for writing.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Status::Error(std::string("serialize_failed: ") + e.what());
  }
}

Status write_oplog_settings(const std::string& dir, bool enabled) {
  QM_ASSIGN_OR_RETURN(std::string text, oplog_settings_text(enabled));
  return oplog_atomic_write(os::join(dir, kOpLogSettingsName), text);
}

Status remove_file_if_exists(const std::string& path) {
  Status st = os::remove_file(path);
  // An already missing file counts as removed, so clearing twice succeeds.
  if (st.ok() || st.IsNotFound()) return Status::Ok();
  return Status::Error("remove_failed: " + os_error_of(st));
}

// Loads the switch into `state.recording` when it can.
bool load_oplog_enabled(OpLogState& state, const std::string& data_dir) REQUIRES(state.mu) {
  // Once loaded, the cached value answers and the settings file is not read again; nothing here
  // sets the state back to kNotLoaded.
  if (state.recording != OpLogState::kNotLoaded) return state.recording == OpLogState::kOn;
  auto dir = app_data_dir_for_oplog(data_dir);
  if (!dir.ok()) return false;
  const std::string path = os::join(*dir, kOpLogSettingsName);
  auto size = os::file_size(path);
  if (!size.ok()) {
    // A missing settings file means recording off. The log stays: a settings file lost
    // to a sync client or a manual clean-up must not take the user's log with it.
    if (size.status().IsNotFound() && write_oplog_settings(*dir, false).ok()) state.recording = OpLogState::kOff;
    // If the file could not be created, the state stays kNotLoaded and the next command tries
    // again.
    return false;
  }
  // This and the next two failures read as off without caching it, so a settings file that becomes
  // readable later is still picked up.
  if (*size > kOpLogFileLimit) return false;
  auto text = os::read_file_limited(path, kOpLogFileLimit);
  if (!text.ok()) return false;
  auto settings = json::read_text<OpLogSettings>(*text);
  if (!settings.ok()) return false;
  state.recording = settings->record_enabled ? OpLogState::kOn : OpLogState::kOff;
  return settings->record_enabled;
}

// Entries that do not parse are skipped one by one and the rest keep their order. With three items
// and a malformed second, the first and third are returned.
std::vector<OpLogEntry> entries_of(const std::string& text) {
  std::vector<OpLogEntry> out;
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->is_object()) return out;
  auto it = doc->find("entries");
  if (it == doc->end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    auto entry = records::op_log_entry_from_value(item);
    if (entry.ok()) out.push_back(std::move(entry).value());
  }
  return out;
}

// The log at `path`. Missing, oversized and malformed logs read as empty; a log that
// exists but cannot be read now is an error, so that no caller mistakes it for empty.
Result<std::vector<OpLogEntry>> read_oplog_entries(const std::string& path) {
  auto size = os::file_size(path);
  if (!size.ok()) {
    if (size.status().IsNotFound()) return std::vector<OpLogEntry>{};
    return Status::Error("oplog_read_failed: " + size.status().message());
  }
  if (*size > kOpLogFileLimit) return std::vector<OpLogEntry>{};
  // An injected fault takes the same path as a real read failure.
  Status fault = os::fault_point("oplog.read_log");
  if (!fault.ok()) return Status::Error("oplog_read_failed: " + fault.message());
  auto text = os::read_file_limited(path, kOpLogFileLimit);
  if (!text.ok()) {
    // The file can vanish after the size check, so a missing file is handled here as well.
    if (text.status().IsNotFound() || text.status().code() == StatusCode::kInvalidArgument) {
      return std::vector<OpLogEntry>{};
    }
    return Status::Error("oplog_read_failed: " + text.status().message());
  }
  return entries_of(*text);
}

}  // namespace

Result<std::string> oplog_file_text(const std::vector<OpLogEntry>& entries) {
  Json doc = Json::object();
  doc["entries"] = records::op_log_entries_to_value(entries);
  return pretty(doc);
}

Result<std::string> oplog_settings_text(bool enabled) {
  Json doc = Json::object();
  doc["recordEnabled"] = enabled;
  return pretty(doc);
}

Status oplog_atomic_write(const std::string& path, const std::string& bytes) {
  const std::string parent = os::parent_of(path);
  if (!parent.empty()) {
    // Creates the data folder on first use, before the temporary file needs it.
    Status st = os::create_dirs(parent);
    if (!st.ok()) return Status::Error("create_dir_failed: " + os_error_of(st));
  }
  Status st = os::atomic_write_file(path, bytes, ".tmp");
  if (st.ok()) return st;
  // Maps the failed step to the prefix that callers receive.
  const WriteFailure f = describe_write_failure(st);
  switch (f.step) {
    case WriteStep::kCreateFolder:
      return Status::Error("create_dir_failed: " + f.error);
    case WriteStep::kCreateTemp:
      return Status::Error("tmp_create_failed: " + f.error);
    case WriteStep::kWriteTemp:
      return Status::Error("tmp_write_failed: " + f.error);
    case WriteStep::kSyncTemp:
      return Status::Error("tmp_sync_failed: " + f.error);
    case WriteStep::kRename:
      return Status::Error("rename_failed: " + f.error);
  }
  return Status::Error("rename_failed: " + f.error);
}

bool oplog_get_enabled(OpLogState& state, const std::string& data_dir) {
  MutexLock l(state.mu);
  return load_oplog_enabled(state, data_dir);
}

Status oplog_set_enabled(OpLogState& state, const std::string& data_dir, bool enabled) {
  MutexLock l(state.mu);
  const bool loaded = load_oplog_enabled(state, data_dir);
  // Equality alone is not enough: a failed load also returns false, and switching off must then
  // still write the file. With the state kOff and `enabled` false, nothing is written.
  if (state.recording != OpLogState::kNotLoaded && loaded == enabled) return Status::Ok();
  QM_ASSIGN_OR_RETURN(std::string dir, app_data_dir_for_oplog(data_dir));
  QM_TRY(write_oplog_settings(dir, enabled));
  // Cached only after the file was written, so a failed write leaves the state as it was.
  state.recording = enabled ? OpLogState::kOn : OpLogState::kOff;
  return Status::Ok();
}

Result<std::vector<OpLogEntry>> oplog_get_entries(OpLogState& state, const std::string& data_dir) {
  MutexLock l(state.mu);
  if (!load_oplog_enabled(state, data_dir)) return std::vector<OpLogEntry>{};
  QM_ASSIGN_OR_RETURN(std::string dir, app_data_dir_for_oplog(data_dir));
  auto entries = read_oplog_entries(os::join(dir, kOpLogName));
  // A failed read can be shown as an empty list because nothing is written back. oplog_append
  // returns the same error instead, since starting from an empty list would overwrite the log.
  if (!entries.ok()) return std::vector<OpLogEntry>{};
  return entries;
}

Status oplog_append(OpLogState& state, const std::string& data_dir, OpLogEntry entry) {
  MutexLock l(state.mu);
  if (!load_oplog_enabled(state, data_dir)) return Status::Ok();
  QM_ASSIGN_OR_RETURN(std::string dir, app_data_dir_for_oplog(data_dir));
  const std::string path = os::join(dir, kOpLogName);
  QM_ASSIGN_OR_RETURN(std::vector<OpLogEntry> entries, read_oplog_entries(path));
  entries.push_back(std::move(entry));
  if (entries.size() > kOpLogMaxEntries) {
    // Drops from the front, where the oldest entries are. A full log of 500 plus the new entry
    // makes 501, so one goes; a file holding 700 would lose 201.
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kOpLogMaxEntries));
  }
  // Serialized in full before the write, so an entry that cannot be encoded leaves the stored log
  // unchanged.
  QM_ASSIGN_OR_RETURN(std::string text, oplog_file_text(entries));
  return oplog_atomic_write(path, text);
}

// Does not consult the switch, so the log can be cleared while recording is off.
Status oplog_clear(OpLogState& state, const std::string& data_dir) {
  MutexLock l(state.mu);
  QM_ASSIGN_OR_RETURN(std::string dir, app_data_dir_for_oplog(data_dir));
  const std::string path = os::join(dir, kOpLogName);
  // The temporary file goes first; if removing it fails, the error is returned and the log itself
  // is still there.
  QM_TRY(remove_file_if_exists(path + ".tmp"));
  return remove_file_if_exists(path);
}

}  // namespace quillmar::indexfiles
