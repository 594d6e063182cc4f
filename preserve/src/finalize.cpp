/*
 * Moves a finished staging copy into the notebook's place with a rename that never replaces an
 * existing name. finalize_notebook checks names, session, leases and keys and packs what it found
 * into a plan; finalize_blocking then tests the folder again, flushes it to disk and renames it
 * with retries. When the rename ends without a clear success, the two folder names on disk and the
 * session id stored in the final database decide the answer. The order matters: verification and
 * flush have to be complete before the rename makes the copy visible as the notebook.
 */
#include "quillmar/preserve/finalize.h"

#include <optional>
#include <string>
#include <vector>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/wire_texts.h"
#include "quillmar/lifecycle/blocking.h"
#include "quillmar/platform/clock.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/preserve/heartbeat_file.h"
#include "quillmar/preserve/inspection.h"
#include "quillmar/preserve/session_keys.h"
#include "quillmar/preserve/session_registry.h"
#include "quillmar/preserve/staging_dirs.h"
#include "quillmar/preserve/staging_verify.h"
#include "quillmar/records/json.h"
#include "quillmar/records/preserve_records.h"

namespace quillmar::preserve {
namespace {

using shell::Invocation;
using shell::Reply;
using Kind = FinalizeRenameError::Kind;

Status not_ready(std::string_view what) { return Status::Error("staging_not_ready: " + std::string(what)); }

// One rename attempt of the staging folder, counted; the vault folder is synced after a
// rename that went through.
int finalize_rename_attempt(const std::string& staging, const std::string& final_path, std::uint32_t& attempts) {
  // Counted before the fault point, so an injected failure is an attempt like any other.
  ++attempts;
  if (int injected = os::fault_errno("preserve.finalize.rename"); injected != 0) return injected;
  int err = move_file_ex(staging, final_path, kMoveNoReplace);
  // The result is dropped because the move has already happened: reporting an error here would
  // make the caller retry a rename whose source is gone.
  if (err == 0) (void)os::fsync_dir(os::parent_of(final_path));
  return err;
}

// Every file and folder of the staging copy flushed to the disk, each folder after what it
// holds, so that writers which leave the flush to this step (a set-up's resources and note
// files) are durable before the copy can take the notebook's place; one flush of a file
// already on the disk costs next to nothing. Folders are entered from their parent, never
// through a link; a link or anything else that is not a regular file is left alone.
Status flush_staging_tree(const std::string& staging) {
  // Any failure in this function ends the finalize before the rename, so the staging copy keeps
  // its name and can be tried again.
  QM_TRY(os::fault_point("preserve.finalize.flush"));
  std::vector<std::string> files;
  std::vector<std::string> folders;  // parents before their children
  // A lambda cannot name itself, so it receives itself as the first argument in order to recurse.
  const auto walk = [&](auto& self, os::DirListing& listing, const std::string& path) -> Status {
    // Added before its children are visited; the reversed loop at the end depends on this order.
    folders.push_back(path);
    os::DirListing::Entry e;
    for (;;) {
      const auto step = listing.next_type(e);
      if (step == os::DirListing::Step::kEnd) return Status::Ok();
      // An entry that cannot be read might be a file that was never flushed, so the walk fails
      // instead of skipping it.
      if (step == os::DirListing::Step::kUnreadable) return Status::IoError("staging flush: unreadable folder " + path);
      if (e.is_dir && !e.is_link) {
        // Opened relative to the parent and without following links, so a folder swapped for a
        // link after it was listed is not entered.
        auto child = listing.open_child(e.name, os::FollowLinks::kNo);
        if (!child.ok()) return os::status_from_errno(child.error(), "staging flush: open folder");
        QM_TRY(self(self, *child, path + "/" + e.name));
      } else if (e.is_regular && !e.is_link) {
        files.push_back(path + "/" + e.name);
      }
    }
  };
  auto top = os::DirListing::open(staging);
  if (!top.ok()) return os::status_from_errno(top.error(), "staging flush: open folder");
  QM_TRY(walk(walk, *top, staging));
  // The file system writes everything out at once; each file's own flush then finds it
  // written and still reports any failure of its writeback.
  QM_TRY(os::sync_file_system(staging));
  for (const std::string& f : files) {
    auto file = os::File::open(f, os::File::Access::kRead);
    if (!file.ok()) return os::status_from_errno(file.error(), "staging flush: open " + f);
    if (int err = file->sync(); err != 0) return os::status_from_errno(err, "staging flush: fsync " + f);
  }
  // With folders S, S/a and S/a/b collected in that order, the syncs run S/a/b, S/a, S.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) QM_TRY(os::fsync_dir(*it));
  return Status::Ok();
}

// All that the blocking job needs, copied out of the session so that it does not depend on the
// registry entry. key_text opens the final database when its marker is read; key is its decoded
// form, set only for an encrypted destination, and is tested against the staging copy.
struct FinalizePlan {
  std::string session_id, staging, final_path;
  bool dest_encrypted = false;
  OptionalKeyText key_text;
  std::optional<crypto::SecretBytes> key;
};

// Repeats the verification test of finalize_notebook on current state, because the snapshot used
// there may have aged. If a check passed at write count 7 and a writer then raises the count to 8,
// the verified count is cleared and the answer is "unverified". A plain destination has no key to
// prove and passes at once.
Status finalize_verification_gate(const FinalizePlan& plan) {
  if (!plan.dest_encrypted) return Status::Ok();
  if (!plan.key) return Status::Error(keys::kKeyUnresolved);
  if (auto reason = check_staging_notebookinfo_key(plan.staging, *plan.key)) {
    return Status::Error("finalize-failed: " + *reason);
  }
  bool verified = false;
  if (!with_preserve_session(plan.session_id, [&](PreserveSession& s) {
        verified = s.verified_write_count && *s.verified_write_count == s.staging_write_count;
      })) {
    return Status::Error(kSessionNotFound);
  }
  if (!verified) return Status::Error("finalize-failed: unverified");
  return Status::Ok();
}

// The session named by the marker of the final database, none on any failure.
std::optional<std::string> marker_session(const FinalizePlan& plan) {
  std::optional<std::string_view> key;
  // A view into the plan's own key bytes, not a copy, so the plan has to outlive the open call.
  if (plan.key_text)
    key = std::string_view(reinterpret_cast<const char*>(plan.key_text->data()), plan.key_text->size());
  auto conn = open_db_for_inspection(os::join(plan.final_path, "notes.db"), key, plan.dest_encrypted);
  if (!conn.ok()) return std::nullopt;
  auto value = read_meta_value(*conn, "preservation_source_v1");
  if (!value.ok() || !*value) return std::nullopt;
  return json_session_id(**value);
}

Result<records::PreserveFinalizeResult> finalize_blocking(const FinalizePlan& plan, shell::AppHandle& app,
                                                          keys::NotebookKeyIndex& index, db::NoteDbPool& pool) {
  // With true, a heartbeat file is accepted if its phase is "committing", so the session has to
  // enter that phase before finalizing.
  QM_TRY(check_staging_ready(plan.staging, true));
  // An early answer that spares the flush. It does not replace the no-replace rename, which still
  // catches a name that appears later.
  if (os::exists(plan.final_path)) return Status::Error("final-name-exists");
  QM_TRY(finalize_verification_gate(plan));
  QM_TRY(flush_staging_tree(plan.staging));
  QM_TRY(os::fault_point("preserve.finalize.before_rename"));
  FinalizeWaitHooks hooks(plan.session_id, app, index, pool, os::clock().mono_nanos());
  std::uint32_t attempts = 0;
  auto outcome =
      rename_with_backoff([&] { return finalize_rename_attempt(plan.staging, plan.final_path, attempts); }, hooks);
  // The number alternative means the rename went through and says on which attempt.
  if (const auto* n = std::get_if<std::uint32_t>(&outcome)) {
    QM_TRY(os::fault_point("preserve.finalize.after_rename"));
    return records::PreserveFinalizeResult{plan.final_path, "renamed", *n};
  }
  const auto& error = std::get<FinalizeRenameError>(outcome);
  // The rename itself reported the name as taken, so there is nothing to look up on disk.
  if (error.kind == Kind::kAlreadyExists) return Status::Error("final-name-exists");
  std::optional<std::string> marker;
  // The last error alone does not tell where the folder is: a rename may have taken effect
  // although its call reported a failure. The marker is read only when there is a final folder to
  // read it from.
  if (os::exists(plan.final_path)) marker = marker_session(plan);
  const bool staging_exists = os::exists(plan.staging);
  const bool final_exists = os::exists(plan.final_path);
  if (auto text = decide_unfinished_finalize(error, staging_exists, final_exists, marker, plan.session_id)) {
    return Status::Error(*text);
  }
  // The staging folder is gone and the final database names this session, so an earlier attempt
  // did the move. No success number exists here, so the counter is returned.
  return records::PreserveFinalizeResult{plan.final_path, "committed-by-self", attempts};
}

Status check_final_name(const std::string& staging_path, const std::string& final_name) {
  auto name = final_path_name(staging_path);
  if (!name) return Status::Error("invalid_staging_path");
  auto parsed = parse_staging_dir_name(*name);
  if (!parsed) return Status::Error("invalid_staging_name");
  // "/v/.pvstage_My_Notes_1700000000000.tmp" carries "My_Notes", since the last "_" separates; a
  // final name of "Notes" is refused. Separators and a leading dot are refused even when the names
  // agree, so the result stays a visible direct child of the parent folder.
  if (parsed->first != final_name || final_name.find_first_of("/\\") != std::string::npos ||
      final_name.starts_with('.')) {
    return Status::Error("invalid_final_name");
  }
  return Status::Ok();
}

Reply finalize_notebook(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  QM_PATH_ARG(std::string, staging_path, inv, "stagingPath");
  QM_PATH_ARG(std::string, final_name, inv, "finalName");
  auto& index = inv.state<keys::NotebookKeyIndex>();
  auto& pool = inv.state<db::NoteDbPool>();
  QM_TRY(check_final_name(staging_path, final_name));
  QM_ASSIGN_OR_RETURN(PreserveSession s, preserve_session_snapshot(session_id));
  // The path sent by the caller has to be the one attached to this session, so one session cannot
  // finalize another's copy.
  if (!s.staging_path || !same_path_components(*s.staging_path, staging_path)) {
    return Status::Error(kStagingNotRegistered);
  }
  // Refuses early from the snapshot; finalize_verification_gate asks again just before the flush.
  if (s.dest_encrypted && !(s.verified_write_count && *s.verified_write_count == s.staging_write_count)) {
    return Status::Error("finalize-failed: unverified");
  }
  if (final_name != s.dest_notebook_id) return Status::Error("invalid_final_name");
  if (auto reason = preserve_session_check_state(
          session_id, read_clock(), [&index](const std::string& id) { return key_still_registered(index, id); },
          [&pool](const std::string& path, const std::string& token) { return lease_still_held(pool, path, token); })) {
    return Status::Error(*reason);
  }
  {
    // The pool keys every database by its canonical folder.
    auto staging_key = db::notebook_key(staging_path);
    // The folder key is worked out before the lock is taken, and the surrounding block releases
    // the lock before the long work starts. An entry for the staging folder means its database is
    // still in the pool, and renaming would move the files from under it.
    auto open = pool.pool->lock();
    if (!open.ok()) return db::poisoned_lock_error();
    if (staging_key.ok() && (*open)->count(*staging_key) != 0) return Status::Error("staging_open_in_pool");
  }
  // The final folder becomes a sibling of the staging folder: "/v/.pvstage_Work_1700000000000.tmp"
  // with "Work" gives "/v/Work".
  const std::string parent = os::parent_of(staging_path);
  if (parent.empty()) return Status::Error("invalid_staging_path");
  FinalizePlan plan{session_id,       staging_path, os::join(parent, final_name),
                    s.dest_encrypted, std::nullopt, std::nullopt};
  // Resolved for the final path and destination id, the identity the copy will have after the
  // rename.
  QM_ASSIGN_OR_RETURN(
      plan.key_text,
      resolve_notebook_key_for_ref(index, records::NotebookRef{plan.final_path, s.dest_notebook_id, s.dest_encrypted}));
  // An encrypted destination without key text leaves the key empty, and the gate then answers with
  // the unresolved key error.
  if (plan.key_text && s.dest_encrypted) {
    QM_ASSIGN_OR_RETURN(crypto::SecretBytes key, decode_master_key(*plan.key_text));
    plan.key = std::move(key);
  }
  QM_ASSIGN_OR_RETURN(records::PreserveFinalizeResult result, lifecycle::run_blocking(inv.app().runtime(), [&] {
                        return finalize_blocking(plan, inv.app(), index, pool);
                      }));
  // Reached only on success; every error above returns first and leaves the session's heartbeat as
  // it is.
  preserve_session_retire_heartbeat(session_id);
  return shell::json_reply(result);
}

// Only files the request and answers at once. The waiting finalize gives the outcome:
// "finalize-cancelled" if it stops with the staging folder in place and no final folder, but
// success if the rename got through first.
Reply finalize_cancel(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  preserve_session_request_finalize_cancel(session_id);
  return shell::null_reply();
}

}  // namespace

Status check_staging_ready(const std::string& staging, bool require_committing) {
  auto has = [&](std::string_view name) { return os::exists(os::join(staging, name)); };
  for (const char* name : {".migrating", kHeartbeatTempName}) {
    if (has(name)) return not_ready(name);
  }
  // Without require_committing any heartbeat file means not ready. With it, the file has to be
  // readable and in phase "committing"; a damaged one counts as not ready.
  if (has(kHeartbeatName)) {
    auto beat = read_heartbeat_file(staging);
    if (!require_committing || !beat || beat->phase != "committing") return not_ready(kHeartbeatName);
  }
  if (!has("notes.db") || !has(".notebookinfo")) return not_ready("notes.db/.notebookinfo");
  for (const char* name :
       {"notes.db.clone.tmp", "notes.db.clone.tmp-journal", "notes.db.clone.tmp-wal", "notes.db.clone.tmp-shm"}) {
    if (has(name)) return not_ready("clone tmp remains");
  }
  // A SQLite write-ahead log with content may hold committed pages that notes.db lacks. An empty
  // log is accepted, and a size that cannot be read is treated as content.
  if (has("notes.db-wal")) {
    auto size = os::file_size(os::join(staging, "notes.db-wal"));
    if (!size.ok() || *size != 0) return not_ready("notes.db-wal remains");
  }
  return Status::Ok();
}

// Becomes part of the error text built by decide_unfinished_finalize: code 16 gives
// "finalize-failed: RetriesExhausted(16)". Free text is written as a JSON string, so quotes and
// line breaks in it stay escaped.
std::string FinalizeRenameError::debug_form() const {
  switch (kind) {
    case Kind::kAlreadyExists:
      return "AlreadyExists";
    case Kind::kRetriesExhausted:
      return "RetriesExhausted(" + std::to_string(code) + ")";
    case Kind::kOther:
      return "Other(" + json::dump(Json(text)) + ")";
    case Kind::kCancelled:
      return "Cancelled";
    case Kind::kAborted:
      return "Aborted(" + json::dump(Json(text)) + ")";
  }
  return "Other";
}

// Makes at most six attempts with five pauses between them, 6000 ms in total. Success on the third
// attempt returns 3. Only errors classed as retryable are tried again; an existing name or any
// other error ends the loop at once.
std::variant<std::uint32_t, FinalizeRenameError> rename_with_short_retries(
    const RenameAttempt& attempt, const std::function<void(std::chrono::milliseconds)>& pause) {
  static constexpr int kPauses[] = {200, 400, 800, 1600, 3000};
  for (std::uint32_t failed = 0;; ++failed) {
    const int err = attempt();
    if (err == 0) return failed + 1;
    const auto kind = os::classify(err);
    if (kind == os::ErrorClass::kExists) return FinalizeRenameError{Kind::kAlreadyExists};
    if (kind != os::ErrorClass::kRetryable) return FinalizeRenameError{Kind::kOther, err, os::error_text(err)};
    // True at the sixth failure, which also keeps the index into kPauses within 0 to 4.
    if (failed >= 5) return FinalizeRenameError{Kind::kRetriesExhausted, err};
    pause(std::chrono::milliseconds(kPauses[failed]));
  }
}

// Nothing moved if only the staging folder exists, so the error is reported in its own words.
std::optional<std::string> decide_unfinished_finalize(const FinalizeRenameError& error, bool staging_exists,
                                                      bool final_exists,
                                                      const std::optional<std::string>& marker_session_id,
                                                      const std::string& session_id) {
  if (staging_exists && !final_exists) {
    if (error.kind == Kind::kCancelled) return std::string("finalize-cancelled");
    if (error.kind == Kind::kAborted) return error.text;
    return "finalize-failed: " + error.debug_form();
  }
  // None means the move is proven to be this session's. An absent marker never equals the id, so
  // an unreadable database, another session's marker, both folders present or both missing all end
  // as ambiguous.
  if (!staging_exists && final_exists && marker_session_id == session_id) return std::nullopt;
  return std::string("finalize-ambiguous");
}

// {"sessionId":"s1"} gives s1; a number under that name, or an array at the top, gives none, so a
// malformed marker cannot pass as a match.
std::optional<std::string> json_session_id(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto it = doc->find("sessionId");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void register_finalize_commands(shell::CommandTable& table) {
  table.add_async("preserve_finalize_notebook", finalize_notebook);
  table.add_async("preserve_finalize_cancel", finalize_cancel);
}

}  // namespace quillmar::preserve
