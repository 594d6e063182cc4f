#pragma once
// A clone session: the copy `notes.db.clone.tmp` of a notebook database inside a reserved
// destination folder, open with a write transaction running, and the process-wide
// registry that holds the idle sessions by id. A command that works on a session takes it
// out of the registry first and owns it (its connection included) until it puts it back
// or ends it, so no two commands ever share a connection; a second caller of the same id
// meanwhile finds no session. Sessions idle for more than 1800 s on the monotonic clock of
// os::clock() are ended by the sweep.
// Thread safety: the registry functions from any thread; the mutex is held for map work
// only, and stays usable after a holder failed inside it. A CloneSession is used by one
// thread at a time (its owner).
#include <cstdint>
#include <set>
#include <string>

#include "quillmar/db/connection.h"
#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"

namespace quillmar::clone {

inline constexpr const char* kCloneTmpName = "notes.db.clone.tmp";
inline constexpr const char* kSessionNotFound = "clone_session_not_found";
// Idle time after which the sweep ends a session (more than this, not exactly this).
inline constexpr std::int64_t kCloneIdleLimitNanos = 1800LL * 1000000000LL;

struct CloneSession {
  std::string tmp_path;  // the clone file
  records::NotebookRef source_ref;
  records::NotebookRef dest_ref;
  std::int64_t touched_at = 0;  // monotonic nanoseconds of the last insert
  db::Connection conn;          // on the clone file, "BEGIN IMMEDIATE" open
  std::set<std::string> patched_folio_ids;
};

// Stamps `touched_at` with now and registers the session under `id`; an entry with that
// id is replaced and dropped (connection closed, its file left).
void insert_clone_session(const std::string& id, CloneSession session);

// Removes and hands over the session, or "clone_session_not_found".
Result<CloneSession> take_clone_session(const std::string& id);

// Ends every registered session idle for more than the limit, on the calling thread after
// the registry is unlocked. Reports nothing.
void sweep_expired_clone_sessions();

// Rolls back, closes and deletes the clone file with its companions; failures are ignored.
void abort_clone_session(CloneSession session);

// Deletes `path`, then "-journal", "-wal" and "-shm" beside it, skipping what is not there.
// The first failed deletion stops with "clone_tmp_cleanup_failed: <os error text>".
Status remove_db_sidecars(const std::string& path);

}  // namespace quillmar::clone
