#pragma once
// Closing open notebook databases when the program decides to: the close record of a
// notebook closed with its log left behind, the window hooks' close of the leases a window
// owned, and the two key-eviction handlers.
// None of these fail towards the caller: trouble is printed as one "[tag] ..." line and the
// step is skipped. SQL and file closing run on the blocking pool, never under a map lock.
// Thread safety: any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/platform/executor.h"

namespace quillmar::db {

struct WalFileState {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> header{};
};
// Size and first 32 bytes of <folder>/notes.db-wal; none when missing or shorter.
std::optional<WalFileState> check_wal_file_state(const std::string& folder);

struct CloseRecord {
  bool body_present = false;
  std::uint64_t body_size = 0;
  std::uint64_t body_last_write = 0;  // Windows file time
  bool log_present = false;
  std::uint64_t log_size = 0;
  std::array<std::uint8_t, 32> log_header{};
};
// Records how notes.db and its log looked at a close whose final checkpoint did not
// complete (replacing an older record of the notebook).
void close_notebook_connections(const std::string& notebook_path);
// Removes and returns the notebook's record.
std::optional<CloseRecord> take_close_record(const std::string& notebook_path);

// Sends an event (name, JSON payload) to every window.
using EmitToAll = std::function<void(const std::string& event, const std::string& payload_json)>;

// Ends every lease owned by `window_label`, removes those notebooks' entries from `pool`
// and closes them on a task of `executor`, which sends "notes-db-recovery-ended" with the
// notebook path (a JSON string) through `emit_all` for each notebook once it is closed.
// Does nothing when a map is poisoned or `pool` is null (not registered). `executor` and
// `emit_all`'s targets must outlive the task.
void close_notebook_pools(NoteDbPool* pool, os::Executor& executor, EmitToAll emit_all,
                          const std::string& window_label);
// The program's end: every open notebook database leaves the pool (with its lease) and is
// TRUNCATE-checkpointed and closed under its notebook lock, so that notes.db alone holds
// every committed write, as a copy of that one file (a sync client's, a backup's) finds
// it. Synchronous; for the end path, once no command runs any more.
void close_all_notebooks_at_exit(NoteDbPool& pool);
void close_released_recovery_entry(std::shared_ptr<PoolEntry> entry, const std::string& notebook_path);

// Reads the live notebook keys (notebook id -> key hex) under the key index's own mutex;
// an error when that mutex is poisoned. Called with the pool and lease maps held.
using LiveKeyReader = std::function<Result<std::map<std::string, crypto::SecretBytes>>()>;

// Marks every keyed entry whose key is no longer live as closing and closes it on the
// runtime; an entry under a lease is left open with close_on_release set on the lease.
void close_evicted_pool_entries(NoteDbPool& pool, const LiveKeyReader& live_keys, os::Executor& runtime);
// The close task of one evicted entry (under the notebook lock); exposed for callers that
// already run on a blocking thread.
void close_evicted_key_pool(const std::string& notebook_path, const SlotRef& writer, std::shared_ptr<PoolMap> pool,
                            std::shared_ptr<LeaseMap> lease);
void close_evicted_entry(std::shared_ptr<PoolEntry> entry, const std::string& notebook_path);
// Takes the held connection out of every preserve lease whose notebook lost its key and
// closes those connections on the blocking pool.
void close_evicted_preserve_leases(NoteDbPool& pool, const LiveKeyReader& live_keys, os::Executor& runtime);

}  // namespace quillmar::db
