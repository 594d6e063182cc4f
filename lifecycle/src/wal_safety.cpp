/*
 * Guards a notebook's write-ahead log around an open. One check copies database and log into a
 * snapshot generation when the body may have changed under a leftover log; the other sets aside a
 * log that belongs to a different body. Both report through StepOutcome, where kStopped carries
 * the error text. A separate helper clears the Dropbox ignore mark from notes.db.
 */
#include "quillmar/lifecycle/wal_safety.h"

#include <cerrno>
#include <cstdio>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/sync_ignore.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"

namespace quillmar::lifecycle {
namespace {

StepOutcome from_generation(Result<SnapshotGeneration> r) {
  StepOutcome out;
  if (r.ok()) {
    out.kind = StepOutcome::Kind::kDone;
    out.generation = std::move(r).value();
  } else {
    out.kind = StepOutcome::Kind::kStopped;
    out.error = r.status().message();
  }
  return out;
}

}  // namespace

StepOutcome snapshot_before_open(const std::string& notebook_path, const std::optional<db::CloseRecord>& mark,
                                 const std::string& stamp) {
  const db::WalNonEmpty nonempty = db::wal_nonempty(notebook_path);
  const auto log = db::check_wal_file_state(notebook_path);
  const auto body = db::notes_db_write_stamp(notebook_path);
  if (!mark || !(nonempty.regular && nonempty.length > 0)) return {};
  // Comparing needs both halves of the record and both files readable; otherwise control falls
  // through to the snapshot. With an unchanged log, a body recorded at 4096 bytes and now 8192
  // also gets there.
  if (body && mark->body_present && mark->log_present && log) {
    if (log->size != mark->log_size || log->header != mark->log_header) return {};  // a log written with this body
    if (body->size == mark->body_size && body->last_write == mark->body_last_write) return {};
  }
  // The body changed under the log this program left behind, or that cannot be told.
  return from_generation(create_snapshot_generation(notebook_path, stamp, false));
}

StepOutcome open_wal_safety(const std::string& notebook_path, const std::string& stamp) {
  if (!db::wal_base_detached(notebook_path)) return {};
  // The copy must succeed before anything is deleted, since the log may hold the only copy of its
  // writes.
  StepOutcome keep = from_generation(create_snapshot_generation(notebook_path, stamp, true));
  if (keep.kind != StepOutcome::Kind::kDone) return keep;
  const std::string& name = keep.generation.file_name;
  // A missing shm is fine, because SQLite rebuilds that index from the log.
  if (int err = os::unlink_errno(notebook_path + "/notes.db-shm"); err != 0 && err != ENOENT) {
    return {StepOutcome::Kind::kStopped, {}, "wal_detach_shm_remove_failed(" + name + "): " + os::error_text(err)};
  }
  // Here even ENOENT stops the step, and the error names the generation already kept.
  if (int err = os::unlink_errno(notebook_path + "/notes.db-wal"); err != 0) {
    return {StepOutcome::Kind::kStopped, {}, "wal_detach_wal_remove_failed(" + name + "): " + os::error_text(err)};
  }
  return keep;
}

// True only when a mark was found and removed; false covers both no mark and a failed removal.
bool clear_open_ignore_mark(const std::string& notebook_path) {
  const std::string db_path = notebook_path + "/notes.db";
  if (!db::is_dropbox_ignored(db_path)) return false;
  if (auto s = db::clear_dropbox_ignored(db_path); !s.ok()) {
    std::fprintf(stderr, "[notes_db_open] failed to clear ignore mark on notes.db: %s: %s\n", notebook_path.c_str(),
                 s.message().c_str());
    return false;
  }
  std::fprintf(stderr, "[notes_db_open] NOTESDB_IGNORE_MARK_CLEARED: %s\n", notebook_path.c_str());
  return true;
}

}  // namespace quillmar::lifecycle
