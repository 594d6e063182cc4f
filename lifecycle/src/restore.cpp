#include "quillmar/lifecycle/restore.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"

namespace quillmar::lifecycle {
namespace {

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Status open_source(const std::string& path, os::File& file) {
  QM_TRY(os::fault_point("restore.open_source"));
  auto opened = os::File::open_following(path, os::File::Access::kRead);
  if (!opened.ok()) return os::status_from_errno(opened.error());
  file = std::move(*opened);
  return Status::Ok();
}

Status remove_if_present(const std::string& path) {
  if (int err = os::unlink_errno(path); err != 0 && err != ENOENT) return os::status_from_errno(err);
  return Status::Ok();
}

}  // namespace

bool is_snapshot_filename(std::string_view name) {
  std::string_view stamp;
  if (name.size() == 24 && name.starts_with("notes-")) {
    stamp = name.substr(6, 15);
  } else if (name.size() == 28 && name.starts_with("localsnap-")) {
    stamp = name.substr(10, 15);
  } else {
    return false;
  }
  return name.ends_with(".db") && digits(stamp.substr(0, 8)) && stamp[8] == 'T' && digits(stamp.substr(9, 6));
}

std::optional<std::string> restore_permit(const db::LeaseEntry* lease, const std::string& token, bool pool_open) {
  if (lease == nullptr) return "restore_not_permitted: no_lease";
  if (lease->kind != db::LeaseKind::kRecovery) return "restore_not_permitted: not_recovery";
  if (std::to_string(lease->token) != token) return "restore_not_permitted: token";
  if (lease->check_state != 0) return "restore_not_permitted: entry_unchecked";
  if (pool_open) return "restore_not_permitted: pool_open";
  return std::nullopt;
}

namespace {

struct RestorePaths {
  std::string db, wal, shm, tmp_db, tmp_wal, journal;
  explicit RestorePaths(const std::string& notebook_path)
      : db(notebook_path + "/notes.db"),
        wal(db + "-wal"),
        shm(db + "-shm"),
        tmp_db(db + ".restore.tmp"),
        tmp_wal(wal + ".restore.tmp"),
        journal(db + ".restore-journal") {}
};

// Puts the copied body (and its log) in place. Safe to run again after a crash at any
// step: while the copied body still waits under its temporary name, the old log is
// removed first, so it can never meet the new body.
Status roll_forward(const std::string& notebook_path, const RestorePaths& p) {
  if (os::exists(p.tmp_db)) {
    for (const auto* old : {&p.shm, &p.wal}) {
      if (auto s = remove_if_present(*old); !s.ok()) return Status::Error("restore_dest_remove_failed: " + s.message());
    }
    QM_TRY(os::fault_point("restore.before_rename"));
    if (auto s = os::rename_replace(p.tmp_db, p.db); !s.ok())
      return Status::Error("restore_db_create_failed: " + s.message());
  }
  if (os::exists(p.tmp_wal)) {
    QM_TRY(os::fault_point("restore.before_wal_rename"));
    if (auto s = os::rename_noreplace(p.tmp_wal, p.wal); !s.ok())
      return Status::Error("restore_wal_copy_failed: " + s.message());
  }
  (void)os::fsync_dir(notebook_path);
  if (auto s = remove_if_present(p.journal); !s.ok())
    return Status::Error("restore_journal_remove_failed: " + s.message());
  (void)os::fsync_dir(notebook_path);
  return Status::Ok();
}

}  // namespace

Status finish_interrupted_restore(const std::string& notebook_path) {
  RestorePaths p(notebook_path);
  if (os::exists(p.journal)) {
    std::fprintf(stderr, "[notes_db_restore_snapshot_file] finishing an interrupted restore: %s\n",
                 notebook_path.c_str());
    return roll_forward(notebook_path, p);
  }
  // Without the journal the copies may be partial; the database was not touched yet.
  (void)remove_if_present(p.tmp_db);
  (void)remove_if_present(p.tmp_wal);
  return Status::Ok();
}

Status restore_snapshot_file(const std::string& notebook_path, const std::string& snapshot_name) {
  if (!is_snapshot_filename(snapshot_name)) return Status::Error("invalid_snapshot_filename");
  QM_TRY(finish_interrupted_restore(notebook_path));
  const std::string dir = notebook_path + "/.snapshots";
  auto dir_st = os::lstat_path(dir);
  if (!dir_st.ok() || !dir_st->is_dir) return Status::Error("snapshot_dir_invalid");
  const std::string source = dir + "/" + snapshot_name;
  auto source_st = os::lstat_path(source);
  if (!source_st.ok() || !source_st->is_regular) return Status::Error("snapshot_source_invalid");
  const std::string source_wal = source + "-wal";
  bool has_wal = false;
  if (auto wal_st = os::lstat_path(source_wal); wal_st.ok()) {
    if (wal_st->is_dir || wal_st->is_link) return Status::Error("snapshot_wal_invalid");
    has_wal = true;
  } else if (!wal_st.status().IsNotFound()) {
    return Status::Error("snapshot_wal_invalid: " + wal_st.status().message());
  }

  // Both sources are opened before anything of the notebook is touched.
  os::File body, log;
  if (auto s = open_source(source, body); !s.ok()) return Status::Error("snapshot_source_open_failed: " + s.message());
  if (has_wal) {
    if (auto s = open_source(source_wal, log); !s.ok())
      return Status::Error("snapshot_source_open_failed: " + s.message());
  }

  RestorePaths p(notebook_path);
  if (auto s = os::copy_file_to_new(body, p.tmp_db); !s.ok())
    return Status::Error("restore_db_copy_failed: " + s.message());
  if (has_wal) {
    // A log copy may fail for a moment (another reader, a sync client); one more try
    // from the start of the source log before the whole generation is rejected.
    Status copied;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      if (attempt == 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      copied = os::fault_point("restore.wal_copy");
      if (copied.ok()) copied = os::copy_file_to_new(log, p.tmp_wal);
      if (copied.ok()) break;
    }
    if (!copied.ok()) {
      (void)remove_if_present(p.tmp_db);
      std::fprintf(stderr, "[notes_db_restore_snapshot_file] -wal copy failed after retry; generation rejected: %s\n",
                   copied.message().c_str());
      return Status::Error("restore_wal_copy_failed: " + copied.message());
    }
  }
  if (auto s = os::fault_point("restore.after_copy"); !s.ok()) {
    (void)finish_interrupted_restore(notebook_path);
    return s;
  }
  // From the journal on, the restore is decided: whatever cuts it short, the next open (or
  // restore) of the notebook completes it from the flushed copies.
  if (auto s = os::atomic_write_file(p.journal, "restore " + snapshot_name + "\n"); !s.ok()) {
    (void)finish_interrupted_restore(notebook_path);
    return Status::Error("restore_journal_failed: " + s.message());
  }
  QM_TRY(os::fault_point("restore.after_journal"));
  return roll_forward(notebook_path, p);
}

}  // namespace quillmar::lifecycle
