/*
 * Carries a notebook database through recovery: a lease is granted, the body is probed with the
 * key, the verdict is noted on the lease, the bad file is moved aside, and the lease is ended. The
 * token handed out at the start ties these steps together, and a step that brings an outdated one
 * is refused or does nothing. Pool map and lease map have separate locks; where both are needed,
 * the pool is locked first. Connections are taken out of the pool under the lock and closed after
 * it is released.
 */
#include "quillmar/lifecycle/recovery.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/db_util.h"
#include "quillmar/db/notebook_lock.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/db/sync_ignore.h"
#include "quillmar/keys/eviction.h"
#include "quillmar/lifecycle/blocking.h"
#include "quillmar/lifecycle/integrity.h"
#include "quillmar/lifecycle/open.h"
#include "quillmar/lifecycle/open_checks.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/value_helpers.h"
#include "quillmar/shell/app_handle.h"

namespace quillmar::lifecycle {
namespace {

// Written to a lease's check_state once a probe has been recorded; a new lease starts with 2
// instead.
constexpr std::uint8_t kChecked = 0;
constexpr std::uint8_t kUnchecked = 1;
constexpr int kMaxCopyCounter = 1000;

// The middle field, the page total, stays empty; only a key mismatch fills it.
records::RecoveryBodyProbe undetermined(const char* reason) {
  return {"key-check-undetermined", std::nullopt, std::string(reason)};
}

// The target as a plain file: its size, or none for a folder, a link or a missing name.
std::optional<std::uint64_t> plain_target_size(const std::string& path) {
  auto st = os::lstat_path(path);
  if (!st.ok() || st->is_dir || st->is_link) return std::nullopt;
  return st->size;
}

// Whether the file starts as every plain SQLite database does; an encrypted one never does.
bool has_plain_sqlite_header(const std::string& path) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  auto prefix = os::read_file_prefix(path, sizeof kHeader, /*no_follow=*/true);
  return prefix.ok() && prefix->bytes.size() == sizeof kHeader &&
         std::memcmp(prefix->bytes.data(), kHeader, sizeof kHeader) == 0;
}

// The caller says "not encrypted": taken only when the file shows it (or there is nothing
// to lose), so a keyless reading of an encrypted body is never passed as a sound check.
records::RecoveryBodyProbe probe_plain_body(const std::string& target) {
  // Only a name known to be missing means there is nothing to lose. Other lstat failures fall
  // through to an undetermined answer.
  if (os::lstat_path(target).status().IsNotFound()) return {"not-encrypted", std::nullopt, std::nullopt};
  auto size = plain_target_size(target);
  if (!size) return undetermined("target-missing");
  // An empty file has no header, but it cannot hold an encrypted body either.
  if (*size == 0 || has_plain_sqlite_header(target)) return {"not-encrypted", std::nullopt, std::nullopt};
  return undetermined("read-failed");
}

// Ok when the first row of `sql` holds an integer in its first column; a Corruption when
// SQLite found the file damaged or not a database, another error for anything else (no row
// included).
Status read_first_int(db::Connection& c, std::string_view sql) {
  QM_ASSIGN_OR_RETURN(db::Statement st, c.prepare(sql));
  QM_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return Status::Error("no row");
  return st.int64(0).status();
}

// The pointer leads into the map, so it may be used only while the caller holds the lease lock and
// leaves the entry in place.
const db::LeaseEntry* find_lease(const std::map<std::string, db::LeaseEntry>& leases, const std::string& key) {
  auto it = leases.find(key);
  return it == leases.end() ? nullptr : &it->second;
}

// Renames without replacing; a missing source is NotFound, an existing target AlreadyExists
// at once; other failures are retried with pauses of 200 ms times the attempt.
Status rename_with_retry(const std::string& from, const std::string& to, int attempts) {
  Status last;
  for (int i = 1; i <= attempts; ++i) {
    last = os::rename_noreplace(from, to);
    if (last.ok() || last.code() == StatusCode::kNotFound || last.code() == StatusCode::kAlreadyExists) return last;
    // No pause follows the last attempt: five attempts wait 200, 400, 600 and 800 ms, 2 seconds in
    // all, and three wait 600 ms.
    if (i < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(200 * i));
  }
  return last;
}

}  // namespace

// Grants the lease if there is none, or takes it over when the holder's window is no longer open.
// A pool entry found for the notebook is handed back in the result for the caller to close.
Result<BegunRecovery> begin_recovery_lease(db::NoteDbPool& pool, const std::string& notebook_path,
                                           const std::string& caller_label,
                                           const std::function<bool(const std::string&)>& window_open) {
  QM_ASSIGN_OR_RETURN(std::string key, db::notebook_key(notebook_path));
  // A copy of the label, since the lease it comes from may be gone once the lock is released.
  std::optional<std::string> holder;
  {
    auto leases = pool.lease->lock();
    if (!leases.ok()) return db::poisoned_lock_error();
    if (const auto* lease = find_lease(**leases, key)) holder = lease->owner_label;
  }
  // The window check runs with no map held.
  if (holder && window_open(*holder)) return Status::Error(db::kRecovering);
  BegunRecovery out;
  // A fresh token also shuts out the former holder, whose later calls no longer match the lease.
  out.token = db::next_lease_token();
  auto pool_map = pool.pool->lock();
  if (!pool_map.ok()) return db::poisoned_lock_error();
  // Setting the lease and removing the pool entry happen under both locks. open_notebook_db checks
  // the lease and publishes under the same two, so it cannot slip an entry in between.
  auto leases = pool.lease->lock();
  if (!leases.ok()) return db::poisoned_lock_error();
  db::LeaseEntry lease;
  // The next caller who wants the lease has this label put to its window check.
  lease.owner_label = caller_label;
  lease.kind = db::LeaseKind::kRecovery;
  lease.token = out.token;
  lease.check_state = 2;  // not yet probed
  (**leases).insert_or_assign(key, std::move(lease));
  if (auto it = (*pool_map)->find(key); it != (*pool_map)->end()) {
    out.removed = std::move(it->second);
    (*pool_map)->erase(it);
  }
  return out;
}

// A token that does not match the current lease gives Ok without any effect or event, so ending
// twice does no harm.
Status end_recovery_session(shell::AppHandle& app, db::NoteDbPool& pool, const std::string& notebook_path,
                            const std::string& token) {
  QM_ASSIGN_OR_RETURN(std::string key, db::notebook_key(notebook_path));
  // Taken before the map locks and held until the return, so it covers the checkpoint as well.
  auto notebook = db::acquire_notebook_lock(notebook_path);
  bool ended = false;
  std::shared_ptr<db::PoolEntry> entry;
  {
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) return db::poisoned_lock_error();
    auto leases = pool.lease->lock();
    if (!leases.ok()) return db::poisoned_lock_error();
    auto it = (*leases)->find(key);
    if (it != (*leases)->end() && std::to_string(it->second.token) == token) {
      // Read before the erase, which ends the life of the lease entry.
      const bool close_pending = it->second.close_on_release;
      (*leases)->erase(it);
      ended = true;
      if (close_pending) {
        // The pooled connections go only if a close was asked for during the lease; otherwise they
        // stay in use.
        if (auto e = (*pool_map)->find(key); e != (*pool_map)->end()) {
          entry = std::move(e->second);
          (*pool_map)->erase(e);
        }
      }
    }
  }
  if (!ended) return Status::Ok();
  if (entry) {
    // The lambda borrows entry and path by reference, so it must have finished before this
    // function goes on. The checkpoint's own result is dropped: the lease has ended by then either
    // way.
    QM_TRY(run_blocking(app.runtime(), [&entry, &notebook_path]() -> Status {
      (void)db::checkpoint_truncate(*entry, notebook_path, "notes_db_end_recovery");
      // Dropped inside the task, so that if this is the last reference the connections close there
      // too.
      entry.reset();
      return Status::Ok();
    }));
  }
  // Sent last, so listeners hear of the end only after the checkpoint. The payload is the path as
  // a JSON string.
  app.emit_all(kRecoveryEnded, nlohmann::json(notebook_path).dump());
  return Status::Ok();
}

Status recovery_lease_verify(db::LeaseMap& leases, const std::string& notebook_path, const std::string& token) {
  QM_ASSIGN_OR_RETURN(std::string key, db::notebook_key(notebook_path));
  auto map = leases.lock();
  if (!map.ok()) return db::poisoned_lock_error();
  const auto* lease = find_lease(**map, key);
  if (lease == nullptr) return Status::Error("notes_db_recovery_lease_required");
  // Comes before the token comparison, so a preserve lease is refused even with its own token.
  if (lease->kind == db::LeaseKind::kPreserve) return Status::Error(db::kPreserving);
  if (std::to_string(lease->token) != token) return Status::Error(db::kRecovering);
  return Status::Ok();
}

// Tells a wrong key from a damaged body. It tries a read with the key, and only if SQLite reports
// corruption does it count the failing pages. Whatever prevents a clear answer comes back as
// undetermined with its reason.
records::RecoveryBodyProbe probe_recovery_body(const std::string& notebook_path, const std::string& target_name,
                                               bool encrypted, std::optional<std::string_view> key_hex) {
  const std::string target = notebook_path + "/" + target_name;
  if (!encrypted) return probe_plain_body(target);
  // The size is kept for the page check, which derives the number of whole pages from it.
  auto size = plain_target_size(target);
  if (!size) return undetermined("target-missing");
  if (!key_hex) return undetermined("key-unavailable");
  if (!db::is_valid_key_hex(*key_hex)) return undetermined("invalid-key-format");
  if (!plain_target_size(target)) return undetermined("target-missing");
  // Immutable and read-only: no lock is taken, no companion is created, no log is read.
  auto conn = db::Connection::open_read_only(target, /*immutable=*/true);
  if (!conn.ok()) return undetermined("open-failed");
  if (!db::apply_key(*conn, *key_hex).ok()) return undetermined("key-failed");
  Status read = read_first_int(*conn, "PRAGMA user_version");
  if (read.ok()) {
    (void)read_first_int(*conn, "SELECT count(*) FROM sqlite_master");
    return {"body-readable", std::nullopt, std::nullopt};
  }
  // Only corruption can point to the key or the content; another failure, such as a read error,
  // says nothing about either.
  if (!read.IsCorruption()) return undetermined("read-failed");
  CipherIntegrityOutcome o = parse_cipher_integrity(*conn, *size);
  switch (o.kind) {
    case CipherIntegrityOutcome::Kind::kAllPagesFailed:
      // A wrong key makes every page fail. With a total of 3, three failed pages give a mismatch,
      // while two mean that the key fits at least one page and the body is damaged.
      return {"key-mismatch", o.total_pages, std::nullopt};
    case CipherIntegrityOutcome::Kind::kSomePagesFailed:
    case CipherIntegrityOutcome::Kind::kNoPageFailed:
      return {"body-unreadable", std::nullopt, std::nullopt};
    case CipherIntegrityOutcome::Kind::kUnclassified:
      break;
  }
  return {"key-check-undetermined", std::nullopt, o.cause};
}

Status record_probe_verdict(db::LeaseMap& leases, keys::KeyMismatchVerdicts& verdicts, const std::string& notebook_path,
                            const std::string& token, const std::optional<std::string>& notebook_id,
                            const records::RecoveryBodyProbe& probe, bool allow_override) {
  QM_ASSIGN_OR_RETURN(std::string key, db::notebook_key(notebook_path));
  const bool doubtful = probe.kind == "key-check-undetermined" || probe.kind == "key-mismatch";
  {
    auto map = leases.lock();
    if (!map.ok()) return db::poisoned_lock_error();
    auto it = (*map)->find(key);
    // The lease may have been ended or taken over during the probe, and a verdict from that time
    // must not mark the new one.
    if (it == (*map)->end() || it->second.kind != db::LeaseKind::kRecovery || std::to_string(it->second.token) != token)
      return Status::Error("notes_db_recovery_lease_changed");
    // A mismatch without the override gives 1, and with it 0. An unreadable body gives 0 either
    // way, because the verdict on it is not in doubt.
    it->second.check_state = doubtful && !allow_override ? kUnchecked : kChecked;
  }
  // Runs after the lease lock is released, and needs the notebook's id to file the verdict under.
  if (probe.kind == "key-mismatch" && !allow_override && notebook_id)
    return keys::record_key_mismatch_verdict(verdicts, notebook_path, *notebook_id, os::clock().mono_nanos());
  return Status::Ok();
}

// The stamp is in UTC, and a negative time counts as 0: second 0 gives
// "notes.db.corrupt-19700101-000000", and n = 3 adds "-3". is_corrupt_copy_name must recognise
// whatever is built here, or quarantine_check would miss the copy.
std::string corrupt_copy_name(std::int64_t unix_seconds, int n) {
  const UtcDateTime t = utc_from_unix_ms(unix_seconds < 0 ? 0 : unix_seconds * 1000);
  std::string name = fmt::format("notes.db.corrupt-{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour,
                                 t.minute, t.second);
  if (n >= 2) name += "-" + std::to_string(n);
  return name;
}

// Moves notes.db and its companions aside under a corrupt-copy name and returns that name. The
// pooled connections are closed first, because the files must not be in use while they are
// renamed.
Result<std::string> quarantine_notes_db(db::NoteDbPool& pool, const std::string& notebook_path,
                                        const std::optional<std::string>& token) {
  QM_ASSIGN_OR_RETURN(std::string key, db::notebook_key(notebook_path));
  std::shared_ptr<db::PoolEntry> entry;
  {
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) return db::poisoned_lock_error();
    {
      // The lease lock ends with this block while the pool lock stays, so no open can publish an
      // entry between this check and the removal below.
      auto leases = pool.lease->lock();
      if (!leases.ok()) return db::poisoned_lock_error();
      const auto* lease = find_lease(**leases, key);
      if (!db::lease_permits_write(lease, token)) return Status::Error(db::lease_refusal_code(lease, token));
    }
    if (auto it = (*pool_map)->find(key); it != (*pool_map)->end()) {
      entry = std::move(it->second);
      (*pool_map)->erase(it);
    }
  }
  if (entry) {
    // Without a checkpoint the log keeps its content and can move along with the body it belongs
    // to.
    close_pool_entry_no_checkpoint(*entry);
    entry.reset();
  }

  const std::string db_path = notebook_path + "/notes.db";
  // Read once, so all tries share one time stamp and differ only in the counter.
  const std::int64_t now = os::clock().wall_nanos() / 1000000000;
  std::string name;
  // This starting value lets the loop begin, and it also remains if each name is found taken,
  // which leads to the error below.
  Status moved = Status::AlreadyExists("");
  // A name taken in between (by another process) moves on to the next counter; an
  // earlier copy is never replaced.
  for (int n = 1; n <= kMaxCopyCounter && moved.code() == StatusCode::kAlreadyExists; ++n) {
    name = corrupt_copy_name(now, n);
    if (os::exists(notebook_path + "/" + name)) continue;
    // A missing notes.db comes back as NotFound at once, ends the loop and is reported as a failed
    // quarantine.
    moved = rename_with_retry(db_path, notebook_path + "/" + name, 5);
  }
  if (moved.code() == StatusCode::kAlreadyExists)
    return Status::Error("db_quarantine_failed: every corrupt-copy name of this second is taken");
  if (!moved.ok()) return Status::Error("db_quarantine_failed: " + moved.message());
  // The companions take the copy's name plus their own suffix, so SQLite finds them beside it and
  // no old log is left to meet a new notes.db. A failure to move them does not undo the
  // quarantine.
  const std::string copy = notebook_path + "/" + name;
  (void)rename_with_retry(db_path + "-wal", copy + "-wal", 3);
  (void)rename_with_retry(db_path + "-shm", copy + "-shm", 3);
  db::mark_dropbox_ignored(copy);
  db::mark_dropbox_ignored(copy + "-wal");
  db::mark_dropbox_ignored(copy + "-shm");
  return name;
}

}  // namespace quillmar::lifecycle
