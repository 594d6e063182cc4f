/*
 * Carries a clone from begin through any number of apply calls to commit or abort, and also
 * answers a read of one meta value. Begin opens a temporary copy and files it as a session under a
 * random id, which the later commands must send back. Each of them takes the session out of the
 * registry, and only a successful apply puts it back, so a failed apply or a commit ends the
 * session. Database work runs in blocking jobs, while keys and registry entries are handled around
 * them.
 */
#include "quillmar/clone/session_commands.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "quillmar/clone/clone_begin.h"
#include "quillmar/clone/clone_commit.h"
#include "quillmar/clone/clone_session.h"
#include "quillmar/clone/inspection_open.h"
#include "quillmar/clone/patch_apply.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/db/open_notes_db.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/lifecycle/blocking.h"
#include "quillmar/lifecycle/wire_texts.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/preserve/migration_in_flight.h"
#include "quillmar/preserve/session_keys.h"

namespace quillmar::clone {
namespace {

using shell::Invocation;
using shell::Reply;

Result<records::NotebookRef> ref_arg(Invocation& inv, std::string_view key) {
  QM_ARG(records::NotebookRef, ref, inv, key);
  QM_TRY(inv.check_path(key, ref.notebook_path));
  return ref;
}

// An encrypted side whose key is gone locks the session out.
bool keys_still_registered(keys::NotebookKeyIndex& index, const CloneSession& s) {
  for (const auto* ref : {&s.source_ref, &s.dest_ref}) {
    // A side that is not encrypted passes without a lookup.
    if (ref->encrypted && !keys::notebook_key_registered(index, ref->notebook_id)) return false;
  }
  return true;
}

// The recheck just before the rename: both encrypted sides still have an entry.
Status check_clone_keys_present(keys::NotebookKeyIndex& index, const std::optional<std::string>& source_id,
                                const std::optional<std::string>& dest_id) {
  // With no encrypted side there is nothing to look up, so the lock is not taken.
  if (!source_id && !dest_id) return Status::Ok();
  // Both ids are looked up under one lock, so the answer holds for a single moment. A poisoned
  // lock is reported as an error and not taken as a missing key.
  auto map = index.state.lock();
  if (!map.ok()) return db::poisoned_lock_error();
  for (const auto* id : {&source_id, &dest_id}) {
    if (*id && !(*map)->entries.contains(**id)) return Status::Error(lifecycle::kNotebookLocked);
  }
  return Status::Ok();
}

Reply clone_begin(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(records::NotebookRef src, ref_arg(inv, "src"));
  QM_ASSIGN_OR_RETURN(records::NotebookRef dest, ref_arg(inv, "dest"));
  QM_ARG(std::string, expected_digest, inv, "expectedDigest");
  // Clears out idle sessions, and with them their temporary files, before another clone is made.
  sweep_expired_clone_sessions();
  auto& index = inv.state<keys::NotebookKeyIndex>();
  // Both keys are resolved before the copy starts, so a key that cannot be resolved fails the
  // command before any clone file exists.
  QM_ASSIGN_OR_RETURN(preserve::OptionalKeyText source_key, preserve::resolve_notebook_key_for_ref(index, src));
  QM_ASSIGN_OR_RETURN(preserve::OptionalKeyText dest_key, preserve::resolve_notebook_key_for_ref(index, dest));
  std::set<std::string> in_flight;
  {
    auto set = inv.state<preserve::MigrationInFlight>().paths.lock();
    if (!set.ok()) return db::poisoned_lock_error();
    // Takes a copy so that the lock is free again while the clone job runs. Paths added after this
    // point are not seen by the job.
    in_flight = **set;
  }
  CloneSource in{os::join(src.notebook_path, "notes.db"),
                 src.encrypted,
                 dest.notebook_path,
                 std::move(source_key),
                 std::move(dest_key),
                 std::move(expected_digest),
                 std::move(in_flight)};
  QM_ASSIGN_OR_RETURN(OpenedClone opened, lifecycle::run_blocking(inv.app().runtime(), [&]() {
                        return open_clone_from_source(std::move(in));
                      }));
  const std::string id = os::random_hex(16);
  records::CloneBeginResult result{id, opened.source_digest, opened.source_user_version};
  // insert_clone_session replaces the 0 with the current time. The empty set will gather the folio
  // ids patched by later apply calls.
  insert_clone_session(
      id, CloneSession{std::move(opened.tmp_path), std::move(src), std::move(dest), 0, std::move(opened.conn), {}});
  return shell::json_reply(result);
}

Reply clone_abort(Invocation& inv) {
  QM_ARG(std::string, id, inv, "sessionId");
  // Taking the session first makes a second abort with the same id fail as not found. There is no
  // sweep here, so a session past the idle limit can still be aborted by its id.
  QM_ASSIGN_OR_RETURN(CloneSession session, take_clone_session(id));
  QM_TRY(lifecycle::run_blocking(inv.app().runtime(), [&]() {
    abort_clone_session(std::move(session));
    return Status::Ok();
  }));
  return shell::null_reply();
}

Reply clone_apply(Invocation& inv) {
  QM_ARG(std::string, id, inv, "sessionId");
  QM_ARG(std::vector<records::DbPatchOp>, ops, inv, "ops");
  // Runs before the take, so a session past the idle limit is removed here and then reported as
  // not found.
  sweep_expired_clone_sessions();
  // Until it is inserted again the session is out of the registry, so an overlapping apply, commit
  // or abort with this id gets a not-found error and cannot share the connection.
  QM_ASSIGN_OR_RETURN(CloneSession session, take_clone_session(id));
  // The key may have been removed since begin. The session is then dropped with its files, so
  // supplying the key again does not revive it; a new begin is needed.
  if (!keys_still_registered(inv.state<keys::NotebookKeyIndex>(), session)) {
    abort_clone_session(std::move(session));
    return Status::Error(lifecycle::kNotebookLocked);
  }
  auto outcome = lifecycle::run_blocking(inv.app().runtime(), [&]() -> Result<records::CloneApplyResult> {
    QM_TRY(os::fault_point("clone.apply.job"));
    return apply_db_patch_ops(session.conn, ops, session.patched_folio_ids);
  });
  if (!outcome.ok()) {
    // Every batch so far goes with the clone file; a failed batch is never retried.
    abort_clone_session(std::move(session));
    return outcome.status();
  }
  // Inserting stamps the time anew, so each successful apply restarts the idle period.
  insert_clone_session(id, std::move(session));
  return shell::json_reply(*outcome);
}

Reply clone_commit(Invocation& inv) {
  QM_ARG(std::string, id, inv, "sessionId");
  sweep_expired_clone_sessions();
  // Nothing below puts the session back, so each session gets one commit attempt whatever its
  // outcome.
  QM_ASSIGN_OR_RETURN(CloneSession session, take_clone_session(id));
  auto& index = inv.state<keys::NotebookKeyIndex>();
  if (!keys_still_registered(index, session)) {
    abort_clone_session(std::move(session));
    return Status::Error(lifecycle::kNotebookLocked);
  }
  // The session stores no key text, so the destination's key is resolved again here.
  auto dest_key = preserve::resolve_notebook_key_for_ref(index, session.dest_ref);
  if (!dest_key.ok()) {
    abort_clone_session(std::move(session));
    return dest_key.status();
  }
  std::optional<std::string> source_id, dest_id;
  if (session.source_ref.encrypted) source_id = session.source_ref.notebook_id;
  if (session.dest_ref.encrypted) dest_id = session.dest_ref.notebook_id;
  // A key can disappear between the check above and the end of the commit work, so
  // commit_clone_session receives this second check to run later. It holds its own copies of the
  // ids but refers to `index`, which must outlive the job.
  auto recheck = [&index, source_id, dest_id]() { return check_clone_keys_present(index, source_id, dest_id); };
  QM_TRY(lifecycle::run_blocking(inv.app().runtime(), [&]() {
    Status s = commit_clone_session(std::move(session.conn), session.tmp_path, db::key_text(*dest_key),
                                    session.dest_ref.encrypted, session.patched_folio_ids, recheck);
    // The text passed to the commit comes from this key, so it is cleared once the call has
    // returned, on success and failure alike.
    dest_key->reset();
    // The connection has already been handed to the commit, so a failure removes the files
    // directly and does not go through abort_clone_session.
    if (!s.ok()) (void)remove_db_sidecars(session.tmp_path);
    return s;
  }));
  return shell::null_reply();
}

Reply preserve_read_meta(Invocation& inv) {
  QM_ASSIGN_OR_RETURN(records::NotebookRef target, ref_arg(inv, "target"));
  QM_ARG(std::string, key, inv, "key");
  QM_ASSIGN_OR_RETURN(std::optional<std::string> value,
                      read_meta_value_blocking(inv.app().runtime(), inv.state<keys::NotebookKeyIndex>(), target,
                                               os::join(target.notebook_path, "notes.db"), key));
  // An absent value gives a null reply, while a present one is sent as a JSON string, so a stored
  // text of null arrives in quotes and stays distinct.
  if (!value) return shell::null_reply();
  return json::dump(Json(*value));
}

}  // namespace

void register_clone_session_commands(shell::CommandTable& table) {
  table.add_async("notes_db_clone_begin", clone_begin);
  table.add_async("notes_db_clone_abort", clone_abort);
  table.add_async("notes_db_clone_apply", clone_apply);
  table.add_async("notes_db_clone_commit", clone_commit);
  table.add_async("notes_db_preserve_read_meta", preserve_read_meta);
}

}  // namespace quillmar::clone
