/*
 * Answers the interface's requests about a notebook's database: opening, closing, renaming,
 * checkpoints, snapshots, recovery, conflict copies and small reads and writes. A handler reads
 * its arguments, fetches shared state such as the connection pool from the application, runs the
 * slow part on the blocking pool and replies with JSON text. Handlers that work on rows go through
 * `db::connection_reply`, while those that open, close, move or replace files take the notebook
 * lock first and then, where needed, the pool map and the lease map, in that order. Recovery spans
 * several requests: beginning it yields a token, which restoring, probing and ending must present,
 * and which opening and quarantining accept when given.
 */
#include "quillmar/lifecycle/commands.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <thread>

#include "quillmar/db/checkpoint.h"
#include "quillmar/db/close_handlers.h"
#include "quillmar/db/command_support.h"
#include "quillmar/db/db_util.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/notebook_lock.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/wire_texts.h"
#include "quillmar/lifecycle/blocking.h"
#include "quillmar/lifecycle/conflicts.h"
#include "quillmar/lifecycle/header_peek.h"
#include "quillmar/lifecycle/integrity.h"
#include "quillmar/lifecycle/notebook_values.h"
#include "quillmar/lifecycle/open.h"
#include "quillmar/lifecycle/open_checks.h"
#include "quillmar/lifecycle/recovery.h"
#include "quillmar/lifecycle/restore.h"
#include "quillmar/lifecycle/snapshot_create.h"
#include "quillmar/lifecycle/snapshots.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/lifecycle_records.h"
#include "quillmar/records/note_rows.h"
#include "quillmar/records/note_updates.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::lifecycle {
namespace {

using shell::Invocation;
using shell::Reply;

// The engine's read and write steps (no recovery token) on the blocking pool.
constexpr db::ConnectionStep kReader{db::Access::kRead, shell::kBlockingTaskFailed};
constexpr db::ConnectionStep kWriter{db::Access::kWrite, shell::kBlockingTaskFailed};

// A copy of the notebook's key; SecretBytes wipes it when it goes.
struct KeyCopy {
  // Empty means no key. The handlers keep this copy in their own frame while the blocking task
  // uses it, so it outlives the work that reads it.
  std::optional<crypto::SecretBytes> hex;
};

// Two absent keys match, so a plain notebook matches its plain entry; a key on one side only is a
// mismatch. Two present keys are compared in constant time, so the time taken does not tell how
// many leading bytes agree.
bool same_key(const std::optional<crypto::SecretBytes>& a, const std::optional<crypto::SecretBytes>& b) {
  if (!a || !b) return !a && !b;
  return crypto::constant_time_equal(*a, *b);
}

// The reply is raw JSON text: version 7 becomes 7, and no value becomes null.
Reply future_reply(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : std::string("null"); }

// The map key of a notebook; the engine keys every per-notebook map by the canonical folder.
Result<std::string> map_key(const std::string& path) { return db::notebook_key(path); }

// Runs `fn(pool map, lease entry or null)` with the pool map and then the lease map held.
template <class F>
auto under_maps(db::NoteDbPool& pool, const std::string& key, F fn)
    -> decltype(fn(std::declval<std::map<std::string, std::shared_ptr<db::PoolEntry>>&>(),
                   static_cast<db::LeaseEntry*>(nullptr))) {
  // The order, pool map before lease map, is the one `take_entry` uses too; taking them the other
  // way round in one place could deadlock two commands. Both guards live until `fn` returns, so
  // the lease pointer and the map reference must not be kept beyond it, and slow work does not
  // belong inside `fn`.
  auto pool_map = pool.pool->lock();
  if (!pool_map.ok()) return db::poisoned_lock_error();
  auto lease_map = pool.lease->lock();
  if (!lease_map.ok()) return db::poisoned_lock_error();
  db::LeaseEntry* lease = nullptr;
  if (auto it = (*lease_map)->find(key); it != (*lease_map)->end()) lease = &it->second;
  return fn(**pool_map, lease);
}

// Opens a notebook for the calling window, or joins it to the entry that is already open. A first
// look under the maps settles the cases that need no open: a usable entry, a preserve lease, or a
// refusal. Only then does the slow open run, with the maps released but the notebook lock still
// held, and a second look records the window as a holder. The reply is the entry's
// `future_version` or null.
Reply open_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_OPT_ARG(std::string, recovery_token, inv, "recoveryToken");
  QM_OPT_ARG(bool, allow_create, inv, "allowCreate");
  QM_ASSIGN_OR_RETURN(std::string key, map_key(notebook_path));
  auto& pool = inv.state<db::NoteDbPool>();
  auto& key_index = inv.state<keys::NotebookKeyIndex>();
  const std::string label = inv.window_label();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_ASSIGN_OR_RETURN(std::optional<crypto::SecretBytes> key_hex, keys::notebook_key_hex(key_index, notebook_id));
  OpenRequest req;
  req.notebook_path = notebook_path;
  req.keyed = key_hex.has_value();
  req.key_hex = std::move(key_hex);
  req.recovery_token = recovery_token;
  req.notebook_id = notebook_id;
  req.pool = &pool;
  req.key_index = &key_index;
  req.runtime = &inv.app().runtime();
  // An absent allowCreate counts as false, so creation has to be asked for explicitly.
  req.allow_create = allow_create.value_or(false);
  std::optional<Reply> early;
  QM_TRY(under_maps(pool, key, [&](auto& pool_map, db::LeaseEntry* lease) -> Status {
    auto current = pool_map.find(key);
    // The branches below dereference `lease`, so they rely on a missing lease being permitted
    // here. A lease that does permit the write is passed on as `under_lease`, so that the open
    // knows it runs inside one.
    if (db::lease_permits_write(lease, recovery_token)) {
      req.under_lease = lease != nullptr;
      // An entry is reused only if it is not being closed and was opened with the same key.
      // Otherwise the code falls through with `early` empty, and `open_notebook_db` deals with the
      // notebook.
      if (current != pool_map.end() && !current->second->closing->load() &&
          same_key(current->second->key_hex, req.key_hex)) {
        // Holds are kept by window label and `take_entry` erases by label, so a window that opened
        // the notebook twice lets go of it with one idle close.
        current->second->holders.insert(label);
        early = future_reply(current->second->future_version);
      }
    } else if (lease->kind == db::LeaseKind::kPreserve) {
      // Under a preserve lease the answer is a success without opening anything: the version of
      // the entry if there is one, else null. The window is not added to the holders here.
      early = future_reply(current != pool_map.end() ? current->second->future_version : std::nullopt);
    } else {
      return Status::Error(db::lease_refusal_code(lease, recovery_token));
    }
    return Status::Ok();
  }));
  if (early) return *early;
  // The task borrows `req` by reference, which works because `run_blocking` hands back the result
  // before this frame ends.
  QM_ASSIGN_OR_RETURN(auto future, run_blocking(inv.app().runtime(), [&req] { return open_notebook_db(req); }));
  // Still under the notebook lock, so no close comes between the open and the hold.
  QM_TRY(under_maps(pool, key, [&](auto& pool_map, db::LeaseEntry*) -> Status {
    if (auto it = pool_map.find(key); it != pool_map.end()) it->second->holders.insert(label);
    return Status::Ok();
  }));
  return future_reply(future);
}

// Takes the notebook's entry out of the pool unless a lease says otherwise.
// `defer_for_others`: a lease held by another window only marks it close-pending.
// `idle`: the caller only lets go of its own hold; the entry stays while another window
// that opened it still holds it.
Result<std::shared_ptr<db::PoolEntry>> take_entry(db::NoteDbPool& pool, const std::string& key,
                                                  const std::string* caller_label, bool idle = false) {
  // Both maps stay locked from the lease test to the erase, so no lease can appear between the
  // decision and the removal. The entry is returned rather than closed here, which lets callers
  // run the checkpoint after the maps are free. A null result without an error means there is
  // nothing for the caller to close.
  auto pool_map = pool.pool->lock();
  if (!pool_map.ok()) return db::poisoned_lock_error();
  auto lease_map = pool.lease->lock();
  if (!lease_map.ok()) return db::poisoned_lock_error();
  if (auto it = (*lease_map)->find(key); it != (*lease_map)->end()) {
    // A caller without a label is refused by any lease, even one its own window owns; the rename
    // relies on this.
    if (caller_label == nullptr)
      return Status::Error(it->second.kind == db::LeaseKind::kRecovery ? db::kRecovering : db::kPreserving);
    if (it->second.owner_label != *caller_label) {
      // The caller sees success although nothing is closed yet; the flag on the lease carries the
      // request on. A lease owned by the calling window does not stop it, and the code goes on to
      // the pool.
      it->second.close_on_release = true;
      return std::shared_ptr<db::PoolEntry>();
    }
  }
  std::shared_ptr<db::PoolEntry> entry;
  if (auto it = (*pool_map)->find(key); it != (*pool_map)->end()) {
    // With holders A and B, an idle close from A leaves B and the entry stays; a later one from B
    // empties the set and the entry is taken. A close that is not idle skips this and takes the
    // entry whoever else holds it.
    if (idle && caller_label != nullptr) {
      it->second->holders.erase(*caller_label);
      if (!it->second->holders.empty()) return std::shared_ptr<db::PoolEntry>();
    }
    // Only the pool's reference moves out. Anyone who copied the shared pointer earlier keeps the
    // entry alive until they drop it.
    entry = std::move(it->second);
    (*pool_map)->erase(it);
  }
  return entry;
}

// Closes the notebook or lets go of the window's hold on it. The entry leaves the pool first, so
// new look-ups no longer find it while the checkpoint runs; the notebook lock keeps an open from
// slipping in until the command ends.
Reply close_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_OPT_ARG(bool, idle, inv, "idle");
  QM_ASSIGN_OR_RETURN(std::string key, map_key(notebook_path));
  auto& pool = inv.state<db::NoteDbPool>();
  const std::string label = inv.window_label();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_TRY(run_blocking(inv.app().runtime(), [&]() -> Status {
    QM_ASSIGN_OR_RETURN(auto entry, take_entry(pool, key, &label, idle.value_or(false)));
    // No entry means it was not open, another window still holds it, or the close was left to a
    // lease. All three answer success, so closing twice does no harm.
    if (!entry) return Status::Ok();
    // The connections of this path are closed only when the checkpoint reports true. In both cases
    // the reference taken from the pool is then dropped on the blocking thread, not on the one
    // that answers the request.
    if (db::checkpoint_truncate(*entry, notebook_path, "notes_db_close")) db::close_notebook_connections(notebook_path);
    entry.reset();
    return Status::Ok();
  }));
  return shell::null_reply();
}

// What a rename moves: the notebook folder and its new name, both in the real parent folder.
struct RenamePaths {
  std::string from;
  std::string to;
};

// The source must be a notebook folder (a real folder, not a link, holding notes.db or
// .notebookinfo) and the destination a new name beside it: a rename never leaves the
// notebook's parent folder. Each parent is resolved on disk (links and ".." as the kernel
// follows them, never lexically), so "<root>/link/../x" names a folder where the link
// points; the rename then acts on the resolved paths it checked.
Result<RenamePaths> resolve_rename(const std::string& from, const std::string& to) {
  // Reports the paths as the caller gave them, not as resolved, and as an invalid argument, unlike
  // the plain error of a rename that was tried and failed.
  auto refused = [&](const char* why) {
    return Status::InvalidArgument(fmt::format("failed to rename '{}' to '{}': {}", from, to, why));
  };
  constexpr const char* kSameFolder = "the destination must be a new name in the same folder";
  if (!os::is_absolute(from) || !os::is_absolute(to)) return refused(kSameFolder);
  const std::string from_name = os::file_name(from), to_name = os::file_name(to);
  // The last components are joined to the resolved parents without being resolved themselves, so
  // they have to be plain names; otherwise the joined path could point outside the parent that was
  // checked.
  if (!os::is_plain_name(from_name) || !os::is_plain_name(to_name)) return refused(kSameFolder);
  auto from_parent = os::canonicalize(os::parent_of(from));
  auto to_parent = os::canonicalize(os::parent_of(to));
  // Comparing resolved parents lets two spellings of one folder pass. Both parents must exist,
  // since one that cannot be resolved is refused the same way.
  if (!from_parent.ok() || !to_parent.ok() || *from_parent != *to_parent) return refused(kSameFolder);
  RenamePaths paths{os::join(*from_parent, from_name), os::join(*to_parent, to_name)};
  if (!os::is_dir(paths.from) ||
      !(os::exists(os::join(paths.from, "notes.db")) || os::exists(os::join(paths.from, ".notebookinfo")))) {
    return refused("the source is not a notebook folder");
  }
  return paths;
}

// Closes the notebook and moves its folder in one command, under the notebook lock throughout, so
// no command that takes this lock can reopen the database between the two steps. The order
// matters: paths are checked first, then the entry is taken and closed, then the folder moves.
Reply close_and_rename_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_PATH_ARG(std::string, dest_path, inv, "destPath");
  QM_ASSIGN_OR_RETURN(std::string key, map_key(notebook_path));
  auto& pool = inv.state<db::NoteDbPool>();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_TRY(run_blocking(inv.app().runtime(), [&]() -> Status {
    // A refused rename leaves the notebook as it was, open entry included.
    QM_ASSIGN_OR_RETURN(RenamePaths paths, resolve_rename(notebook_path, dest_path));
    // Passing no label turns a lease into an error here instead of a deferred close: the folder
    // must not move while a recovery or preserve session works in it.
    QM_ASSIGN_OR_RETURN(auto entry, take_entry(pool, key, nullptr));
    if (entry) {
      (void)db::checkpoint_truncate(*entry, notebook_path, "notes_db_close_and_rename");
      // The reference goes before the rename, so this command does not itself keep the database
      // open while its folder moves. The checkpoint's result is not a condition for going on.
      entry.reset();
    }
    forget_notebook_encryption_verdict(notebook_path);
    std::string last;
    // Up to five tries with pauses of 200, 400, 600 and 800 ms, so a folder that stays busy costs
    // about two seconds, with the notebook lock held. The entry has already left the pool, so
    // after the last failure the notebook is closed under its old name, and the error carries the
    // message of the final try.
    for (int attempt = 1; attempt <= 5; ++attempt) {
      auto s = os::rename_noreplace(paths.from, paths.to);
      if (s.ok()) return Status::Ok();
      last = s.message();
      if (s.code() == StatusCode::kAlreadyExists) break;  // a taken name stays taken; nothing is replaced
      if (attempt < 5) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
    return Status::Error(fmt::format("failed to rename '{}' to '{}': {}", notebook_path, dest_path, last));
  }));
  return shell::null_reply();
}

// Runs on the notebook's write connection without a recovery token. The notebook lock is not taken
// here.
Reply checkpoint_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  auto& pool = inv.state<db::NoteDbPool>();
  QM_TRY(run_blocking(inv.app().runtime(), [&]() -> Status {
    return db::with_write_connection(pool, notebook_path, std::nullopt,
                                     [&](db::Connection& c) { return db::checkpoint_passive(c, notebook_path); });
  }));
  return shell::null_reply();
}

Reply exists_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ASSIGN_OR_RETURN(bool exists, run_blocking(inv.app().runtime(), [&]() -> Result<bool> {
                        // Any failure to stat the file answers false, not just a missing file, so
                        // false does not prove that notes.db is absent. The pool and the notebook
                        // lock are not consulted.
                        return os::stat_path(notebook_path + "/notes.db").ok();
                      }));
  return std::string(exists ? "true" : "false");
}

// Chooses between the two snapshot procedures. A closed notebook goes straight to the locked one.
// An open one is tried optimistically with the notebook lock released, and only a skipped attempt
// falls back to the locked procedure; a failed one is reported without a second try.
Reply snapshot_create_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  auto& pool = inv.state<db::NoteDbPool>();
  auto& rt = inv.app().runtime();
  // The guard and the slot are moved through the task into `snapshot_generation_locked`, which
  // decides when the notebook lock is released. The caller must not count on holding it
  // afterwards.
  auto locked = [&](os::FairMutex::Guard lock, db::SlotRef writer, std::optional<std::string> stamp) {
    return run_blocking(rt, [&]() -> Result<SnapshotGeneration> {
      return snapshot_generation_locked(notebook_path, std::move(lock), std::move(writer), std::move(stamp));
    });
  };
  auto answer = [](const Result<SnapshotGeneration>& gen) -> Reply {
    if (!gen.ok()) return gen.status();
    return shell::json_reply(to_snapshot_create_result(*gen));
  };
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_ASSIGN_OR_RETURN(db::SlotRef writer, snapshot_lease_check(pool, notebook_path));
  const std::string stamp = utc_compact_timestamp();
  // With no writer slot there is nothing to hold the database still but the notebook lock, so it
  // goes along and is kept until the generation is published.
  if (!writer) return answer(locked(std::move(notebook), nullptr, stamp));

  { auto release = std::move(notebook); }
  // The guard was moved into a block of its own so that it is released at the closing brace,
  // before the copy starts. Keeping it would make other commands on this notebook wait for the
  // whole copy.
  QM_ASSIGN_OR_RETURN(OptimisticOutcome outcome, run_blocking(rt, [&]() -> Result<OptimisticOutcome> {
                        return create_snapshot_generation_cmd(notebook_path, writer, pool, stamp);
                      }));
  switch (outcome.kind) {
    case OptimisticOutcome::Kind::kGenerated:
      return answer(outcome.generation);
    case OptimisticOutcome::Kind::kFailed:
      return Status::Error(outcome.error);
    case OptimisticOutcome::Kind::kSkipped:
      break;
  }
  std::fprintf(stderr, "[notes_db_snapshot_create] optimistic copy skipped; retrying with the locked procedure: %s\n",
               notebook_path.c_str());
  // While the lock was free the notebook may have been closed or put under a lease, so the lease
  // check is repeated and the earlier `writer` is not reused; the new one may be null. Passing no
  // stamp makes the procedure take a fresh one, so the generation is named for the moment of the
  // second copy.
  auto again = db::acquire_notebook_lock(notebook_path);
  QM_ASSIGN_OR_RETURN(db::SlotRef writer_now, snapshot_lease_check(pool, notebook_path));
  return answer(locked(std::move(again), std::move(writer_now), std::nullopt));
}

// Puts a snapshot file back in place of the notebook's database, for the owner of a recovery token
// only.
Reply restore_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_PATH_ARG(std::string, snapshot_name, inv, "snapshotFilename");
  QM_ARG(std::string, token, inv, "recoveryToken");
  // The name is tested before it is used to reach a file, and before any lock is taken, so a wrong
  // name costs nothing.
  if (!is_snapshot_filename(snapshot_name)) return Status::Error("invalid_snapshot_filename");
  QM_ASSIGN_OR_RETURN(std::string key, map_key(notebook_path));
  auto& pool = inv.state<db::NoteDbPool>();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_TRY(under_maps(pool, key, [&](auto& pool_map, db::LeaseEntry* lease) -> Status {
    // The permit weighs the lease, the token and whether the notebook still has a pool entry. The
    // maps are free again before the file work starts; the notebook lock held by this frame covers
    // both steps.
    if (auto refusal = restore_permit(lease, token, pool_map.count(key) != 0)) return Status::Error(*refusal);
    return Status::Ok();
  }));
  QM_TRY(run_blocking(inv.app().runtime(), [&] { return restore_snapshot_file(notebook_path, snapshot_name); }));
  return shell::null_reply();
}

// Answers within about two seconds: a walk that needs three yields "peek_timeout" at two and its
// result is lost. `run_blocking` would wait for the end, so the task is spawned on its own and
// reports through a promise.
Reply peek_header_versions_command(Invocation& inv) {
  QM_PATH_ARG(std::string, vault_path, inv, "vaultPath");
  // The walk may outlive the answer; it then finishes on its own and its result is dropped.
  auto done = std::make_shared<std::promise<std::vector<records::HeaderVersionEntry>>>();
  auto result = done->get_future();
  // The promise and the path are captured by value because the task can outlive this frame; a
  // reference would dangle after a timeout. Dropping a future that came from a promise does not
  // wait for the task.
  inv.app().runtime().spawn_blocking([done, vault_path] {
    try {
      done->set_value(peek_header_versions(vault_path));
    } catch (...) {
      // An exception is carried across the thread boundary and thrown again by `result.get()`,
      // where it becomes an error reply.
      done->set_exception(std::current_exception());
    }
  });
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return Status::Error("peek_timeout");
  try {
    return shell::json_reply(result.get());
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

Reply integrity_check_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_PATH_ARG(std::string, snapshot_name, inv, "snapshotFilename");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  KeyCopy key;
  QM_ASSIGN_OR_RETURN(key.hex, keys::notebook_key_hex(inv.state<keys::NotebookKeyIndex>(), notebook_id));
  QM_ASSIGN_OR_RETURN(bool sound, run_blocking(inv.app().runtime(), [&] {
                        return snapshot_integrity_check(notebook_path, snapshot_name, db::key_text(key.hex));
                      }));
  return shell::json_reply(sound);
}

Reply validate_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::uint64_t, expected, inv, "expectedCount");
  return db::connection_reply(inv, kReader, notebook_path, [&](db::Connection& c) -> Result<bool> {
    // The live count is a signed 64-bit number, so a larger expectation can never match, and
    // casting it would wrap: 9223372036854775808 would turn into the lowest negative value. The
    // query still runs, with 0 as a dummy, so that an unreadable database answers with its error
    // rather than false.
    if (expected > static_cast<std::uint64_t>(INT64_MAX)) {
      QM_TRY(live_note_count_equals(c, 0).status());
      return false;
    }
    return live_note_count_equals(c, static_cast<std::int64_t>(expected));
  });
}

// Starts a recovery session under the notebook lock. The callback lets the lease code ask whether
// a window with a given label still exists.
Reply begin_recovery_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  auto& pool = inv.state<db::NoteDbPool>();
  auto& app = inv.app();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_ASSIGN_OR_RETURN(BegunRecovery begun,
                      begin_recovery_lease(pool, notebook_path, inv.window_label(),
                                           [&app](const std::string& label) { return app.host().has_window(label); }));
  // Beginning the lease may have taken the notebook's entry out of the pool. It is closed without
  // a checkpoint, so the log is not written into a body that is about to be examined, and that
  // happens on the blocking pool.
  if (begun.removed) {
    QM_TRY(run_blocking(app.runtime(), [&]() -> Status {
      close_pool_entry_no_checkpoint(*begun.removed);
      begun.removed.reset();
      return Status::Ok();
    }));
  }
  // Sent as a JSON string, because the commands that take the token back read it as a string.
  return shell::json_reply(std::to_string(begun.token));
}

Reply end_recovery_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, token, inv, "token");
  QM_TRY(end_recovery_session(inv.app(), inv.state<db::NoteDbPool>(), notebook_path, token));
  return shell::null_reply();
}

// Limits a probe to the notebook's own body and its set-aside corrupt copies, so the request
// cannot name another file.
bool is_probe_target(const std::string& name) { return name == "notes.db" || is_corrupt_copy_name(name); }

// Examines a body during a recovery session and stores the verdict with the lease. The notebook
// lock is held from the token check to the recording, so the verdict belongs to the file as it was
// probed.
Reply probe_recovery_body_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, token, inv, "recoveryToken");
  QM_PATH_ARG(std::string, target, inv, "targetName");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ARG(bool, encrypted, inv, "encrypted");
  QM_ARG(bool, allow_override, inv, "allowKeyCheckOverride");
  if (!is_probe_target(target)) return Status::Error("invalid_target_name");
  auto& pool = inv.state<db::NoteDbPool>();
  KeyCopy key;
  // The key is looked up only for a body the caller calls encrypted; otherwise the probe runs
  // without one, even if a notebook id was sent.
  if (encrypted) {
    QM_ASSIGN_OR_RETURN(key.hex, keys::notebook_key_hex(inv.state<keys::NotebookKeyIndex>(), notebook_id));
  }
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_TRY(recovery_lease_verify(*pool.lease, notebook_path, token));
  QM_ASSIGN_OR_RETURN(records::RecoveryBodyProbe probe,
                      run_blocking(inv.app().runtime(), [&]() -> Result<records::RecoveryBodyProbe> {
                        return probe_recovery_body(notebook_path, target, encrypted, db::key_text(key.hex));
                      }));
  // Recording comes before the reply, and its failure replaces the probe's result, so the
  // interface does not see a verdict that was not stored.
  QM_TRY(record_probe_verdict(*pool.lease, inv.state<keys::KeyMismatchVerdicts>(), notebook_path, token, notebook_id,
                              probe, allow_override));
  return shell::json_reply(probe);
}

// Needs the pool as well as the path, and holds the notebook lock while the file is set aside. The
// reply is the name that `quarantine_notes_db` returns.
Reply quarantine_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_OPT_ARG(std::string, token, inv, "recoveryToken");
  auto& pool = inv.state<db::NoteDbPool>();
  auto notebook = db::acquire_notebook_lock(notebook_path);
  QM_ASSIGN_OR_RETURN(std::string name, run_blocking(inv.app().runtime(),
                                                     [&] { return quarantine_notes_db(pool, notebook_path, token); }));
  return shell::json_reply(name);
}

Reply load_excluded_notes_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  return db::connection_reply(inv, kReader, notebook_path, [](db::Connection& c) { return load_excluded_notes(c); });
}

Reply upsert_excluded_notes_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::vector<records::ExcludedNoteRow>, rows, inv, "records");
  return db::connection_reply(inv, kWriter, notebook_path,
                              [&](db::Connection& c) { return upsert_excluded_notes(c, rows); });
}

Reply delete_excluded_note_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, note_id, inv, "noteId");
  return db::connection_reply(inv, kWriter, notebook_path,
                              [&](db::Connection& c) { return delete_excluded_note(c, note_id); });
}

Reply read_live_snapshot_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  // Goes through the write step, like the upserts and deletes, although its name speaks of
  // reading.
  return db::connection_reply(inv, kWriter, notebook_path, [](db::Connection& c) { return read_live_snapshot(c); });
}

Reply scan_conflict_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_PATH_ARG(std::string, file_name, inv, "conflictFilename");
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  KeyCopy key;
  if (notebook_id) {
    QM_ASSIGN_OR_RETURN(key.hex, keys::notebook_key_hex(inv.state<keys::NotebookKeyIndex>(), notebook_id));
    // A caller that names a notebook expects its key to be used, so a missing key is an error here
    // instead of a scan without one. Without an id the copy is scanned as a plain database.
    if (!key.hex) return Status::Error(keys::kKeyUnresolved);
  }
  QM_ASSIGN_OR_RETURN(auto result, run_blocking(inv.app().runtime(), [&] {
                        return scan_conflict_copy(notebook_path, file_name, db::key_text(key.hex));
                      }));
  return shell::json_reply(result);
}

// The arguments are read straight into the request, and the first one that is missing or malformed
// ends the command before a connection is asked for. The expected base travels with the new
// content into a single call, so comparing and writing happen in the same write step.
Reply adopt_conflict_content_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  AdoptRequest req;
  QM_ASSIGN_OR_RETURN(req.note_id, inv.arg<std::string>("noteId"));
  QM_ASSIGN_OR_RETURN(req.title, inv.arg<std::string>("title"));
  QM_ASSIGN_OR_RETURN(req.content, inv.arg<std::string>("content"));
  QM_ASSIGN_OR_RETURN(req.updated_at, inv.arg<std::int64_t>("updatedAt"));
  QM_ASSIGN_OR_RETURN(req.encrypted_resources, inv.optional_arg<std::string>("encryptedResources"));
  QM_ASSIGN_OR_RETURN(req.encrypted_resource_folders, inv.optional_arg<std::string>("encryptedResourceFolders"));
  QM_ASSIGN_OR_RETURN(req.expect, inv.arg<records::NoteBaseExpect>("expect"));
  return db::connection_reply(inv, kWriter, notebook_path,
                              [&](db::Connection& c) { return adopt_conflict_content_if_base(c, req); });
}

Reply get_meta_value_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, key, inv, "key");
  return db::connection_reply(inv, kReader, notebook_path, [&](db::Connection& c) { return get_meta_value(c, key); });
}

Reply set_meta_value_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_ARG(std::string, key, inv, "key");
  QM_ARG(std::string, value, inv, "value");
  return db::connection_reply(inv, kWriter, notebook_path,
                              [&](db::Connection& c) { return set_meta_value(c, key, value); });
}

Reply check_migration_status_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  return db::connection_reply(inv, kReader, notebook_path, [](db::Connection& c) { return check_migration_status(c); });
}

Reply mark_migration_complete_command(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  return db::connection_reply(inv, kWriter, notebook_path,
                              [](db::Connection& c) { return mark_migration_complete(c); });
}

}  // namespace

// Binds the wire names to the handlers. The strings are the contract with the interface and do not
// always follow the function names: `quarantine_command`, for one, answers to
// "notes_db_quarantine_malformed". A handler that is not added here cannot be reached, as the
// functions above are local to this file.
void register_lifecycle_commands(shell::CommandTable& table) {
  table.add_async("notes_db_open", open_command);
  table.add_async("notes_db_exists", exists_command);
  table.add_async("notes_db_close", close_command);
  table.add_async("notes_db_close_and_rename", close_and_rename_command);
  table.add_async("notes_db_checkpoint", checkpoint_command);
  table.add_async("notes_db_snapshot_create", snapshot_create_command);
  table.add_async("notes_db_restore_snapshot_file", restore_command);
  table.add_async("notes_db_peek_header_versions", peek_header_versions_command);
  table.add_async("notes_db_integrity_check", integrity_check_command);
  table.add_async("notes_db_validate", validate_command);
  table.add_async("notes_db_begin_recovery", begin_recovery_command);
  table.add_async("notes_db_end_recovery", end_recovery_command);
  table.add_async("notes_db_probe_recovery_body", probe_recovery_body_command);
  table.add_async("notes_db_quarantine_malformed", quarantine_command);
  table.add_async("notes_db_load_excluded_notes", load_excluded_notes_command);
  table.add_async("notes_db_upsert_excluded_notes", upsert_excluded_notes_command);
  table.add_async("notes_db_delete_excluded_note", delete_excluded_note_command);
  table.add_async("notes_db_read_live_snapshot", read_live_snapshot_command);
  table.add_async("notes_db_scan_conflict", scan_conflict_command);
  table.add_async("notes_db_adopt_conflict_content_if_base", adopt_conflict_content_command);
  table.add_async("notes_db_get_meta_value", get_meta_value_command);
  table.add_async("notes_db_set_meta_value", set_meta_value_command);
  table.add_async("notes_db_check_migration_status", check_migration_status_command);
  table.add_async("notes_db_mark_migration_complete", mark_migration_complete_command);
}

}  // namespace quillmar::lifecycle
