/*
 * Begins and ends a preserve session. Beginning takes a lease on the source notebook, retires its
 * pooled connection and tries to lend the lease a read-only one; then the session is recorded, the
 * keys are checked and the chosen windows are asked to hold. The lease token links the session to
 * its lease, and a failure at a later step undoes both. The notebook lock is taken before the
 * maps, and the maps are never held while files are opened or closed.
 */
#include "quillmar/preserve/session_begin.h"

#include <set>
#include <utility>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/notebook_lock.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/lifecycle/blocking.h"
#include "quillmar/lifecycle/recovery.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/paths.h"
#include "quillmar/preserve/hold_registry.h"
#include "quillmar/preserve/inspection.h"
#include "quillmar/preserve/session_keys.h"
#include "quillmar/preserve/session_registry.h"
#include "quillmar/records/json.h"
#include "quillmar/shell/app_handle.h"

namespace quillmar::preserve {
namespace {

std::set<std::string> open_window_labels(shell::AppHandle& app) {
  auto labels = app.host().window_labels();
  return {labels.begin(), labels.end()};
}

// The lease step, under the notebook lock for its whole run. `inserted` names the new
// lease's token once it stands, so that a later failure can end it.
Result<std::uint64_t> lease_step(shell::AppHandle& app, db::NoteDbPool& pool, keys::NotebookKeyIndex& index,
                                 const records::NotebookRef& source, const std::string& caller_label,
                                 std::optional<std::uint64_t>& inserted) {
  QM_ASSIGN_OR_RETURN(std::string key, db::notebook_key(source.notebook_path));
  auto notebook = db::acquire_notebook_lock(source.notebook_path);
  std::optional<std::string> owner;
  {
    // The owner's label is copied out so that the lease map is free again before the host is asked
    // about the window.
    auto leases = pool.lease->lock();
    if (!leases.ok()) return db::poisoned_lock_error();
    if (auto it = (*leases)->find(key); it != (*leases)->end()) owner = it->second.owner_label;
  }
  // The window check runs with no map held; a lease whose window is gone is stale.
  if (owner && app.host().has_window(*owner)) return Status::Error(db::kPreserving);

  const std::uint64_t token = db::next_lease_token();
  // Declared outside the block so that the pool entry outlives the map locks and is closed later,
  // in a blocking job.
  std::shared_ptr<db::PoolEntry> removed;
  db::SlotRef stale_held;  // dropped once the maps are released
  {
    // The pool map is locked before the lease map. Code that needs both has to keep this order, or
    // two threads can block each other.
    auto pool_map = pool.pool->lock();
    if (!pool_map.ok()) return db::poisoned_lock_error();
    auto leases = pool.lease->lock();
    if (!leases.ok()) return db::poisoned_lock_error();
    // The map was released after the first look, so the entry is looked up again. Its connection
    // is moved out before the erase, which would otherwise drop it under the locks.
    if (auto it = (*leases)->find(key); it != (*leases)->end()) {
      stale_held = std::move(it->second.held_connection);
      (*leases)->erase(it);
    }
    db::LeaseEntry lease;
    lease.owner_label = caller_label;
    lease.kind = db::LeaseKind::kPreserve;
    lease.token = token;
    lease.check_state = 2;
    (*leases)->insert_or_assign(key, std::move(lease));
    // Removing the pooled entry under the same locks that insert the lease leaves no moment in
    // which others see the lease and the old entry together.
    if (auto it = (*pool_map)->find(key); it != (*pool_map)->end()) {
      removed = std::move(it->second);
      (*pool_map)->erase(it);
    }
  }
  // Set only after the insert. A refusal before this point leaves it empty, so
  // acquire_preserve_lease does not end a lease that this call never made.
  inserted = token;
  stale_held.reset();

  shell::Runtime& rt = app.runtime();
  // The checkpoint and the release of the pooled entry come before the read-only open, because
  // that open chooses its mode by the log files it finds next to the database.
  if (removed) {
    QM_TRY(lifecycle::run_blocking(rt, [&removed, &source]() -> Status {
      // Only a thrown failure matters here: the close itself never fails.
      (void)os::fault_point("preserve.begin.close_job");
      (void)db::checkpoint_truncate(*removed, source.notebook_path, "notes_db_begin_preserve");
      removed.reset();
      return Status::Ok();
    }));
  }

  OptionalKeyText key_text;
  if (source.encrypted) {
    QM_ASSIGN_OR_RETURN(key_text, registered_key_text(index, source.notebook_id));
  }
  const std::string db_path = os::join(source.notebook_path, "notes.db");
  auto opened = lifecycle::run_blocking(rt, [&]() -> Result<std::optional<db::Connection>> {
    std::optional<std::string_view> hex;
    if (key_text) hex = crypto::as_text(key_text->view());
    return open_source_readonly_blocking(db_path, hex, source.encrypted);
  });
  // The job works on a view into this text, so it can be dropped only after run_blocking has
  // returned. It is dropped before the result is examined, which covers the failure path too.
  key_text.reset();
  if (!opened.ok()) return opened.status();
  std::optional<db::Connection> conn = std::move(*opened);
  if (!conn) return token;  // reads that need the lent connection are refused instead

  // Receives the connection that the attach replaces, so that it closes after the lease map is
  // released.
  db::SlotRef released;
  {
    auto leases = pool.lease->lock();
    if (!leases.ok()) {
      conn.reset();
      return db::poisoned_lock_error();
    }
    std::optional<std::string> key_id;
    bool allowed = true;
    // The key may have been unregistered while the file was being opened, so this is asked again
    // just before lending.
    if (source.encrypted) {
      key_id = source.notebook_id;
      allowed = keys::notebook_key_registered(index, source.notebook_id);
    }
    // The lease may also have ended or been replaced meanwhile. The lookup starts anew, and the
    // attach compares the token.
    auto it = (*leases)->find(key);
    (void)preserve_lease_attach(it == (*leases)->end() ? nullptr : &it->second, token, conn, std::move(key_id), allowed,
                                released);
  }
  conn.reset();  // not lent: closed here, outside the map
  return token;
}

// The lease step, and the end of the lease it inserted when a later part of it failed.
Result<std::uint64_t> acquire_preserve_lease(shell::AppHandle& app, db::NoteDbPool& pool, keys::NotebookKeyIndex& index,
                                             const records::NotebookRef& source, const std::string& caller_label) {
  std::optional<std::uint64_t> inserted;
  auto token = lease_step(app, pool, index, source, caller_label, inserted);
  if (!token.ok() && inserted) {
    (void)lifecycle::end_recovery_session(app, pool, source.notebook_path, std::to_string(*inserted));
  }
  return token;
}

}  // namespace

// Lends the connection in `slot` to the lease if it is still the same preserve lease and the key
// is still allowed. On false `slot` keeps what it held and the caller closes it; on true `slot` is
// empty and `released` holds the lease's earlier connection.
bool preserve_lease_attach(db::LeaseEntry* lease, std::uint64_t token, std::optional<db::Connection>& slot,
                           std::optional<std::string> key_notebook_id, bool key_allowed, db::SlotRef& released) {
  if (lease == nullptr || lease->token != token || lease->kind != db::LeaseKind::kPreserve) return false;
  if (key_notebook_id && !key_allowed) return false;
  if (!slot) return false;
  db::SlotRef held = db::ConnectionSlot::make(std::move(*slot));
  slot.reset();
  released = std::exchange(lease->held_connection, std::move(held));
  lease->preserve_notebook_id = std::move(key_notebook_id);
  return true;
}

Result<records::PreserveSessionBeginResult> preserve_session_begin_core(
    shell::AppHandle& app, db::NoteDbPool& pool, keys::NotebookKeyIndex& index, const records::NotebookRef& source,
    const std::string& dest_notebook_id, bool dest_encrypted, const std::string& caller_label) {
  QM_ASSIGN_OR_RETURN(std::uint64_t token, acquire_preserve_lease(app, pool, index, source, caller_label));
  const std::string token_text = std::to_string(token);
  const ClockReading created = read_clock();
  const std::string session_id = random_hex_id();
  // One reading of the open windows serves both the choice of targets and the status sent below,
  // so the two agree even if a window closes in between.
  const std::set<std::string> open = open_window_labels(app);
  const std::set<std::string> targets = choose_hold_targets(open, snapshot_hold_registry());
  preserve_session_insert(session_id, source, dest_notebook_id, dest_encrypted, token_text, created, targets);

  // Every failure from here on takes the session and the lease back before it answers.
  auto rollback = [&](const Status& failure) -> Status {
    (void)preserve_session_remove(session_id);
    (void)lifecycle::end_recovery_session(app, pool, source.notebook_path, token_text);
    return failure;
  };
  // An unencrypted notebook needs no key and counts as having one.
  const bool source_key_present = !source.encrypted || keys::notebook_key_registered(index, source.notebook_id);
  const bool dest_key_present = !dest_encrypted || keys::notebook_key_registered(index, dest_notebook_id);
  if (!source_key_present || !dest_key_present) return rollback(Status::Error(kAbortedLocked));

  OptionalKeyText source_key, dest_key;
  // Key texts are fetched only when both sides are encrypted; otherwise the check below gets two
  // empty ones.
  if (source.encrypted && dest_encrypted) {
    auto texts = registered_key_texts(index, source.notebook_id, dest_notebook_id);
    if (!texts.ok()) return rollback(texts.status());
    source_key = std::move(texts->first);
    dest_key = std::move(texts->second);
  }
  // The status is kept in a variable so that both key texts are dropped before either outcome is
  // acted on.
  const Status keys_checked = check_preserve_keys(source, dest_notebook_id, dest_encrypted, source_key, dest_key);
  source_key.reset();
  dest_key.reset();
  if (!keys_checked.ok()) return rollback(keys_checked);

  // The session was recorded earlier, so a window that acknowledges at once finds it. If the
  // session has already gone, no request is sent.
  if (auto status = session_hold_status(session_id, open)) app.emit_all(kHoldRequestEvent, json::to_text(*status));
  records::PreserveSessionBeginResult result;
  result.session_id = session_id;
  result.lease_token = token_text;
  result.created_at_utc_ms = created.wall_ms;
  result.hold_requested.assign(targets.begin(), targets.end());
  return result;
}

void preserve_session_end_core(shell::AppHandle& app, db::NoteDbPool& pool, const std::string& session_id) {
  auto session = preserve_session_snapshot(session_id);
  // Ending an unknown or already removed session does nothing and sends no event.
  if (!session.ok()) return;
  app.emit_all(kHoldReleaseEvent, json::dump(Json(session_id)));
  (void)lifecycle::end_recovery_session(app, pool, session->source.notebook_path, session->lease_token);
  (void)preserve_session_remove(session_id);
}

}  // namespace quillmar::preserve
