#pragma once
// The engine's own writes of notes.db and how they are told apart from others':
//  - checkpoints: `checkpoint_truncate` (the final checkpoint-and-close of an entry) and
//    `checkpoint_passive` (the checkpoint command), both counted in `wal_checkpoint_epoch`;
//  - file stamps of notes.db and the process-wide stamp registry, bracketing each own
//    checkpoint with a NotesDbSelfWriteGuard so the folder watcher can tell own changes
//    from a replacement by a sync client;
//  - the WAL-base record: an extended attribute (user.quillmar.walbase) of notes.db-wal
//    naming the notes.db it belongs to, to notice a log that belongs to another body.
// File identities are the platform's (platform/file_identity.h).
// Thread safety: any thread; the registry has one leaf mutex held only for field updates.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/platform/file_identity.h"

namespace quillmar::db {

using os::file_identity;
using os::FileIdentity;

// "<16 hex volume>-<32 hex file id>", lower case.
std::string file_id_text(const FileIdentity& id);
// Accepts upper- and lower-case digits; none on any other shape.
std::optional<FileIdentity> parse_file_id_text(std::string_view text);

struct NotesDbStamp {
  enum class Kind { kAbsent, kWithFileId, kWithoutFileId } kind = Kind::kAbsent;
  FileIdentity identity;  // meaningful for kWithFileId
  std::uint64_t size = 0;
  std::uint64_t last_write = 0;  // Windows file time
  bool present() const { return kind != Kind::kAbsent; }
};
// Same identity: both with file id and equal identities.
bool same_identity(const NotesDbStamp& a, const NotesDbStamp& b);
bool identity_differs(const NotesDbStamp& a, const NotesDbStamp& b);

NotesDbStamp notes_db_file_stamp(const std::string& folder);

struct StampRegistryEntry {
  NotesDbStamp last_seen;
  NotesDbStamp baseline;
  std::uint32_t self_writes = 0;
  bool changed = false;
};

// The process-wide registry, keyed by the canonical notebook folder. `fn` runs under its
// mutex with the (created on first touch) entry of `folder`.
void with_stamp_entry(const std::string& folder, const std::function<void(StampRegistryEntry&)>& fn);
// A copy of the entry, when one exists (nothing is created).
std::optional<StampRegistryEntry> peek_stamp_entry(const std::string& folder);

// The registry's contract with the rest of the program:
// after a successful open, the baseline is the stamp of notes.db then (returned); when the
// open made the file (`created`) and the watch had seen none, the new file counts as seen,
// so that the program's own creation is not reported as another program's change;
NotesDbStamp record_open_baseline(const std::string& folder, bool created = false);
// at watch start, last_seen is the current stamp and changed is cleared;
void stamp_watch_start(const std::string& folder);
// for a watcher event on notes.db: true when the change is not (only) the program's own
// write and the interface must be told; last_seen then moves on and changed is cleared.
bool stamp_watch_event(const std::string& folder);

// The bracket of one own write; released exactly once (also on failure) on destruction.
class NotesDbSelfWriteGuard final {
 public:
  explicit NotesDbSelfWriteGuard(const std::string& folder);
  ~NotesDbSelfWriteGuard();
  NotesDbSelfWriteGuard(const NotesDbSelfWriteGuard&) = delete;
  NotesDbSelfWriteGuard& operator=(const NotesDbSelfWriteGuard&) = delete;
  void release();

 private:
  std::string folder_;
  NotesDbStamp start_;
  bool began_at_baseline_ = false;
  bool released_ = false;
};

std::atomic<std::uint64_t>& wal_checkpoint_epoch();

// Closes the readers, then TRUNCATE-checkpoints and closes the writer. True when the final
// checkpoint did not complete (failed, busy, left frames, or the writer slot is poisoned);
// the reason is printed "[<label>] wal_checkpoint failed: <error>".
bool checkpoint_truncate(PoolEntry& entry, const std::string& folder, const std::string& label);
// PRAGMA wal_checkpoint(PASSIVE) on the writer; SQLite's message on failure.
Status checkpoint_passive(Connection& writer, const std::string& folder);

struct WalNonEmpty {
  bool regular = false;
  std::uint64_t length = 0;
};
WalNonEmpty wal_nonempty(const std::string& folder);

// Writes the WAL-base line for the present log when notes.db still has `expected_body`.
bool write_wal_base(const std::string& folder, const FileIdentity& expected_body);
// True only when the record proves the present log belongs to another notes.db.
bool wal_base_detached(const std::string& folder);

}  // namespace quillmar::db
