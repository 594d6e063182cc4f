/*
 * Opens a notebook's database and publishes its connections in the shared pool, or refuses with a
 * code. The request first passes a row of gates: an unfinished restore, a keyless open, a
 * quarantined copy, and whether a missing file may be created. Then an entry already pooled for
 * the folder is closed, the snapshot and log steps run, and the file is opened. Lease and key are
 * looked at again just before publishing, because both can change while the file is being opened.
 */
#include "quillmar/lifecycle/open.h"

#include <fmt/format.h>

#include <cstdio>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/close_handlers.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/sync_ignore.h"
#include "quillmar/lifecycle/open_checks.h"
#include "quillmar/lifecycle/restore.h"
#include "quillmar/lifecycle/snapshots.h"
#include "quillmar/lifecycle/wal_safety.h"
#include "quillmar/lifecycle/wire_texts.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::lifecycle {
namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s", line.c_str()); }

// Commas without spaces: "mirror" and "snapshots" give "mirror,snapshots".
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
  return out;
}

}  // namespace

// Closes the readers and then the writer, with the checkpoint on close switched off, so that the
// log is not folded into the body and stays for the steps that follow. Empty and poisoned slots
// are passed over.
void close_pool_entry_no_checkpoint(db::PoolEntry& entry) {
  auto close_slot = [](const db::SlotRef& slot) {
    if (!slot) return;
    // Waits for whoever is using this connection, which is why callers must not hold a map lock
    // here.
    auto guard = slot->lock();
    if (guard.poisoned()) return;
    if (auto conn = guard.take()) {
      (void)conn->set_no_checkpoint_on_close(true);
      conn->close();
    }
  };
  for (const auto& r : entry.readers) close_slot(r);
  close_slot(entry.writer);
}

// No id, a poisoned index and an unknown id all give false, which open_notebook_db turns into a
// locked notebook.
bool key_index_has_notebook(const std::optional<std::string>& notebook_id, keys::NotebookKeyIndex& index) {
  if (!notebook_id) return false;
  auto guard = index.state.lock();
  return guard.ok() && (*guard)->entries.count(*notebook_id) != 0;
}

Result<std::optional<std::int32_t>> open_notebook_db(const OpenRequest& req) {
  const std::string& path = req.notebook_path;
  // A database half-way through a restore opens only once the restore is complete.
  if (auto s = finish_interrupted_restore(path); !s.ok()) {
    log_line(fmt::format("[notes_db_open] refused open (interrupted restore: {}): {}\n", s.message(), path));
    return s;
  }
  if (!req.keyed) {
    if (auto reason = keyless_open_refusal(path)) {
      log_line(fmt::format("[notes_db_open] refused keyless open (notebook_locked, reason={}): {}\n", *reason, path));
      return Status::Error(kNotebookLocked);
    }
  }
  // Guards against putting an empty database beside a copy that was set aside. A caller under a
  // lease is let past.
  if (!req.under_lease) {
    if (auto reason = quarantine_check(path)) {
      log_line(
          fmt::format("[notes_db_open] refused fresh create ({}, reason={}): {}\n", kQuarantinePending, *reason, path));
      return Status::Error(kQuarantinePending);
    }
  }
  // Becomes true only when the body is absent and the folder inspection allows a new one; an
  // existing empty file is opened without the create flag.
  bool fresh_create = false;
  switch (notes_db_body_kind(path + "/notes.db")) {
    case BodyKind::kNonEmptyFile:
    case BodyKind::kEmptyFile:
    case BodyKind::kNotPlainFile:
      break;
    // It is not known whether a file is there, so neither opening nor creating would be right.
    case BodyKind::kUnverifiable:
      log_line(fmt::format("[notes_db_open] refused open ({}): {}\n", kBodyUnverified, path));
      return Status::Error(kBodyUnverified);
    case BodyKind::kAbsent: {
      CreateDecision d = inspect_notebook_folder(path, req.allow_create, req.under_lease);
      if (!d.allowed) {
        std::string traces = joined(d.traces);
        log_line(fmt::format("[notes_db_open] refused create ({}, reason={}{}{}): {}\n", d.error, d.reason,
                             traces.empty() ? "" : " traces=", traces, path));
        return Status::Error(d.error);
      }
      fresh_create = true;
      break;
    }
  }
  QM_ASSIGN_OR_RETURN(std::string key, db::notebook_key(path));

  std::shared_ptr<db::PoolEntry> old;
  {
    auto pool = req.pool->pool->lock();
    if (!pool.ok()) return db::poisoned_lock_error();
    if (auto it = (*pool)->find(key); it != (*pool)->end()) {
      // Only taken out of the map here; the close comes after the lock is released, so that other
      // notebooks need not wait for it.
      old = std::move(it->second);
      (*pool)->erase(it);
    }
  }
  if (old) {
    close_pool_entry_no_checkpoint(*old);
    old.reset();
  }

  {
    auto snapshot_guard = snapshot_lock(path);
    // The record is taken under a lease as well, though only the snapshot step uses it.
    auto mark = db::take_close_record(path);
    if (!req.under_lease) {
      // A failed snapshot is logged and does not stop the open. This step comes before the log
      // check, so the snapshot is attempted while the log still lies where it was found.
      StepOutcome before = snapshot_before_open(path, mark, utc_compact_timestamp());
      if (before.kind == StepOutcome::Kind::kDone) {
        log_line(fmt::format("[notes_db_open] RR063_SNAPSHOT_TAKEN ({}, mode={}): {}\n", before.generation.file_name,
                             before.generation.mode, path));
      } else if (before.kind == StepOutcome::Kind::kStopped) {
        log_line(fmt::format("[notes_db_open] RR063 snapshot failed ({}): {}\n", before.error, path));
      }
      StepOutcome wal = open_wal_safety(path, utc_compact_timestamp());
      if (wal.kind == StepOutcome::Kind::kDone) {
        log_line(fmt::format("[notes_db_open] RR063_WAL_DETACHED (keep={}): {}\n", wal.generation.file_name, path));
      } else if (wal.kind == StepOutcome::Kind::kStopped) {
        log_line(fmt::format("[notes_db_open] RR063 wal detach stopped ({}): {}\n", wal.error, path));
      }
    }
  }
  (void)clear_open_ignore_mark(path);
  // SQLite replays whatever log lies beside the body. A log recorded against another body
  // that could not be set aside (or arrived under a lease) must not meet this one: the body
  // cannot be opened as it is, which the interface already shows as an unverified body.
  if (db::wal_base_detached(path)) {
    log_line(fmt::format("[notes_db_open] refused open ({}, reason={}): {}\n", kBodyUnverified, "wal_of_another_body",
                         path));
    return Status::Error(kBodyUnverified);
  }

  db::OpenNotesDbRequest open_req;
  open_req.db_path = path + "/notes.db";
  open_req.wal_path = path + "/notes.db-wal";
  open_req.shm_path = path + "/notes.db-shm";
  if (req.key_hex) open_req.key_hex = req.key_hex->clone();
  open_req.create = fresh_create;
  open_req.runtime = req.runtime;
  QM_ASSIGN_OR_RETURN(std::shared_ptr<db::PoolEntry> entry, db::open_notes_db(open_req));

  // Done only after a successful open, so a refused or failed one records no new baseline.
  db::NotesDbStamp stamp = db::record_open_baseline(path, fresh_create);
  if (stamp.kind == db::NotesDbStamp::Kind::kWithFileId) {
    // Path and identity are captured by value because the task may run after this function has
    // returned.
    auto write = [path, identity = stamp.identity] { (void)db::write_wal_base(path, identity); };
    if (req.runtime != nullptr) {
      req.runtime->spawn_blocking(write);
    } else {
      write();
    }
  }

  std::string refusal;
  // Copied now, because the entry is moved into the pool before the return.
  std::optional<std::int32_t> future = entry->future_version;
  {
    // Pool first, then lease, the order the recovery functions use too; taking them the other way
    // round could deadlock. Holding both makes the check and the publishing one step.
    auto pool = req.pool->pool->lock();
    if (!pool.ok()) return db::poisoned_lock_error();
    auto lease = req.pool->lease->lock();
    if (!lease.ok()) return db::poisoned_lock_error();
    const db::LeaseEntry* lease_entry = nullptr;
    // The pointer leads into the map and is valid only while the lease lock is held.
    if (auto it = (*lease)->find(key); it != (*lease)->end()) lease_entry = &it->second;
    if (!db::lease_permits_write(lease_entry, req.recovery_token)) {
      // A lease may have been granted, or its token changed, since the open began.
      refusal = db::lease_refusal_code(lease_entry, req.recovery_token);
    } else if (req.keyed && !key_index_has_notebook(req.notebook_id, *req.key_index)) {
      refusal = kNotebookLocked;  // the key was evicted while the file was opened
    } else {
      (**pool)[key] = std::move(entry);
      return future;
    }
  }
  // No SQL under a map lock: the refused entry is closed once both maps are free.
  close_pool_entry_no_checkpoint(*entry);
  return Status::Error(refusal);
}

}  // namespace quillmar::lifecycle
