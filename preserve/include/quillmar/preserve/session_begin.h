#pragma once
// Opening and closing a preservation session.
//
// Begin puts the source notebook under a preserve lease (its pool entry checkpointed and
// closed, a read-only connection on notes.db lent to the lease for reads), registers the
// session with its hold targets, checks the keys and asks the windows to hold. Writes that
// do not present the lease token are refused with "notes_db_preserving" while the lease
// stands. Any failure after the lease went in ends the lease again before the answer, so
// a failed begin never leaves the notebook write-locked without a session to end it.
// End tells the windows the hold is over, ends the lease while it still carries the
// session's token and removes the session; it answers null for any id.
//
// Fault point "preserve.begin.close_job": the blocking job that checkpoints and closes the
// notebook's old pool entry.
// Thread safety: call from a task of the runtime (the database work runs on its blocking
// pool). Lock order: the notebook lock, then the pool map, then the lease map, then the
// key index; the session and hold registries are taken alone.
#include <cstdint>
#include <optional>
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {
struct NotebookKeyIndex;
}
namespace quillmar::shell {
class AppHandle;
}

namespace quillmar::preserve {

// Lends the read-only connection in `slot` to `lease`: only when the lease exists, carries
// `token`, is a preserve lease and either no key id is given or `key_allowed`. The
// connection then leaves `slot`, the key id replaces the lease's, and the lease's earlier
// connection moves to `released` (for the caller to drop once the map is unlocked).
// False, with `slot` untouched, otherwise (also when `slot` is empty).
bool preserve_lease_attach(db::LeaseEntry* lease, std::uint64_t token, std::optional<db::Connection>& slot,
                           std::optional<std::string> key_notebook_id, bool key_allowed, db::SlotRef& released);

// The whole begin for the window `caller_label`. Errors, in order: "notes_db_preserving"
// (a lease whose owner window still exists, also the caller's own), "poisoned lock:
// another task failed inside", "blocking task failed: ..." (the close or open job), then
// after the session went in "aborted-locked" (a needed key is not registered),
// "preserve_key_collision", "invalid_master_key_format".
Result<records::PreserveSessionBeginResult> preserve_session_begin_core(
    shell::AppHandle& app, db::NoteDbPool& pool, keys::NotebookKeyIndex& index, const records::NotebookRef& source,
    const std::string& dest_notebook_id, bool dest_encrypted, const std::string& caller_label);

// Ends the session `session_id`: "preserve-hold-release" (the id), the lease release
// (its outcome ignored; "notes-db-recovery-ended" only when it removed the lease), the
// session removed. An unknown or ended id does nothing. Never fails.
void preserve_session_end_core(shell::AppHandle& app, db::NoteDbPool& pool, const std::string& session_id);

}  // namespace quillmar::preserve
