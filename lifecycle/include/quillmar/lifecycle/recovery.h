#pragma once
// Recovery sessions: a window's token-guarded hold on one notebook's notes.db (a recovery
// lease in the NoteDbPool) while the interface probes the body with the notebook key,
// moves a malformed file aside or restores a snapshot; and the end of a session (also of a
// preservation lease), which tells every window with "notes-db-recovery-ended".
// Thread safety: the session steps run under the notebook lock (notebook_lock.h) taken by
// the caller, except `end_recovery_session`, which takes it itself; map locks are held
// only for lookups and updates, never across file or SQL work.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/records/lifecycle_records.h"

namespace quillmar::shell {
class AppHandle;
class Runtime;
}  // namespace quillmar::shell

namespace quillmar::lifecycle {

inline constexpr const char* kRecoveryEnded = "notes-db-recovery-ended";

// Places a recovery lease held by `caller_label` and takes the notebook's entry out of the
// pool (returned, to be closed without a checkpoint by the caller). "notes_db_recovering"
// while a lease exists whose holder window is still open (`window_open`).
struct BegunRecovery {
  std::uint64_t token = 0;
  std::shared_ptr<db::PoolEntry> removed;
};
Result<BegunRecovery> begin_recovery_lease(db::NoteDbPool& pool, const std::string& notebook_path,
                                           const std::string& caller_label,
                                           const std::function<bool(const std::string&)>& window_open);

// Ends the lease of `notebook_path` whose token reads `token` (any kind); closes the
// notebook's entry when the lease was close-pending; emits the event. A token that matches
// nothing is success without an event. Call from a task of the runtime.
Status end_recovery_session(shell::AppHandle& app, db::NoteDbPool& pool, const std::string& notebook_path,
                            const std::string& token);

// Before a probe: "notes_db_recovery_lease_required", "notes_db_preserving",
// "notes_db_recovering" (another token).
Status recovery_lease_verify(db::LeaseMap& leases, const std::string& notebook_path, const std::string& token);

// The verdict on <notebook>/<target_name> with the key. `encrypted` false needs a file
// that really is a plain database (or none at all). Never fails; writes nothing.
records::RecoveryBodyProbe probe_recovery_body(const std::string& notebook_path, const std::string& target_name,
                                               bool encrypted, std::optional<std::string_view> key_hex);

// Sets the lease's entry check from the probe and, for a key mismatch, records the
// verdict for the notebook id. "notes_db_recovery_lease_changed" when the lease is no
// longer the recovery lease of `token`.
Status record_probe_verdict(db::LeaseMap& leases, keys::KeyMismatchVerdicts& verdicts, const std::string& notebook_path,
                            const std::string& token, const std::optional<std::string>& notebook_id,
                            const records::RecoveryBodyProbe& probe, bool allow_override);

// "notes.db.corrupt-YYYYMMDD-HHMMSS" for `unix_seconds` (UTC), with "-<n>" when n >= 2.
std::string corrupt_copy_name(std::int64_t unix_seconds, int n);

// Closes the notebook and moves notes.db (then its -wal and -shm) to a new corrupt-copy
// name; answers that name. Never replaces a file. Errors: the write-gate refusals,
// "db_quarantine_failed: <why>" (nothing moved; also when there is no notes.db).
Result<std::string> quarantine_notes_db(db::NoteDbPool& pool, const std::string& notebook_path,
                                        const std::optional<std::string>& token);

}  // namespace quillmar::lifecycle
