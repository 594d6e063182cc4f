/*
 * Turns the preservation commands of the shell into calls on the session registry, the hold
 * registry and the staging folder helpers, and their results into JSON, null or error replies.
 * Handlers name a session by its id, so a staging folder has to be attached to the session before
 * the commands that look its path up can work on it. Jobs given to run_blocking capture the
 * handler's locals by reference; that holds because the handler takes the job's result before it
 * returns.
 */
#include "quillmar/preserve/commands.h"

#include <cerrno>
#include <set>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/lifecycle/blocking.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/preserve/finalize.h"
#include "quillmar/preserve/heartbeat_file.h"
#include "quillmar/preserve/hold_registry.h"
#include "quillmar/preserve/leftover_staging.h"
#include "quillmar/preserve/session_begin.h"
#include "quillmar/preserve/session_clock.h"
#include "quillmar/preserve/staging_dirs.h"
#include "quillmar/preserve/staging_verify.h"
#include "quillmar/records/preserve_records.h"

namespace quillmar::preserve {
namespace {

using shell::Invocation;
using shell::Reply;

Reply session_begin(Invocation& inv) {
  QM_ARG(records::NotebookRef, source, inv, "source");
  QM_ARG(std::string, dest_notebook_id, inv, "destNotebookId");
  QM_ARG(bool, dest_encrypted, inv, "destEncrypted");
  // The folder inside the reference names files as a path argument does.
  if (source.notebook_path.find('\0') != std::string::npos) {
    // A NUL would end the path early in any system call that takes a C string, so the folder used
    // would differ from the one named.
    return Status::InvalidArgument("invalid args `source` for command `" + inv.command() + "`: " + shell::kNulInPath);
  }
  QM_ASSIGN_OR_RETURN(
      records::PreserveSessionBeginResult begun,
      preserve_session_begin_core(inv.app(), inv.state<db::NoteDbPool>(), inv.state<keys::NotebookKeyIndex>(), source,
                                  dest_notebook_id, dest_encrypted, inv.window_label()));
  return shell::json_reply(begun);
}

// Has no error of its own: once the id has been read the answer is null.
Reply session_end(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  preserve_session_end_core(inv.app(), inv.state<db::NoteDbPool>(), session_id);
  return shell::null_reply();
}

// The label comes from the invocation, not from an argument, so a window registers only under its
// own name; hold_ack files its answer under the same label.
Reply hold_register(Invocation& inv) {
  preserve_hold_register(inv.window_label());
  return shell::null_reply();
}

Reply hold_ack(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  record_hold_ack(inv.window_label(), session_id);
  return shell::null_reply();
}

Reply hold_status(Invocation& inv) {
  QM_OPT_ARG(std::string, session_id, inv, "sessionId");
  // The open windows are read before the session registry is locked.
  const auto labels = inv.app().host().window_labels();
  const std::set<std::string> open(labels.begin(), labels.end());
  return shell::json_reply(collect_hold_status(session_id, open));
}

// Ties a staging folder to a session. Both name checks come before the registry is touched, so a
// refused path leaves the session as it was.
Reply attach_staging(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  QM_PATH_ARG(std::string, staging_path, inv, "stagingPath");
  QM_OPT_ARG(std::string, device_install_id, inv, "deviceInstallId");
  QM_OPT_ARG(std::string, direction_arg, inv, "direction");
  auto name = final_path_name(staging_path);
  if (!name) return Status::Error("invalid_staging_path");
  // "/v/.pvstage_Work_1700000000000.tmp" passes, with "Work" as the final name; "/v/Work" has a
  // last name but not the staging form and ends here.
  if (!parse_staging_dir_name(*name)) return Status::Error("invalid_staging_name");
  // An empty direction is no direction.
  const std::optional<std::string> direction =
      direction_arg && !direction_arg->empty() ? direction_arg : std::optional<std::string>();
  // Filled only for the direction "remove", and only when the session has a source path and its
  // notebook info can be read; otherwise the attach goes on without it.
  std::optional<std::string> fingerprint;
  if (direction == "remove") {
    if (auto source = preserve_session_source_path(session_id)) {
      // Any failure here, the blocking job's own included, only leaves the fingerprint out.
      auto read = lifecycle::run_blocking(inv.app().runtime(), [&]() -> Result<std::optional<std::string>> {
        return source_notebook_fingerprint(*source);
      });
      if (read.ok()) fingerprint = std::move(*read);
    }
  }
  // The registry stores an empty device id as absent itself.
  QM_TRY(preserve_session_attach_staging_core(session_id, staging_path, device_install_id, direction, fingerprint));
  return shell::null_reply();
}

// The reply is the JSON literal itself, written by hand. The first id without a registered key
// settles it as "false", and an empty list gives "true".
Reply keys_present(Invocation& inv) {
  QM_ARG(std::vector<std::string>, notebook_ids, inv, "notebookIds");
  auto& index = inv.state<keys::NotebookKeyIndex>();
  for (const auto& id : notebook_ids) {
    if (!keys::notebook_key_registered(index, id)) return std::string("false");
  }
  return std::string("true");
}

// The whole beat runs in the blocking job, since it ends in file work; its error becomes the
// command's error.
Reply session_heartbeat(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  QM_TRY(lifecycle::run_blocking(inv.app().runtime(),
                                 [&session_id] { return preserve_session_heartbeat_blocking(session_id); }));
  return shell::null_reply();
}

Reply session_set_phase(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  QM_ARG(std::string, phase, inv, "phase");
  // Checked before the registry call, so an unknown phase changes neither the session nor the
  // heartbeat file.
  if (phase != "staging" && phase != "committing") return Status::Error("invalid_phase");
  // The registry moves first and hands back the path and content to write, so the file reports a
  // phase the session has already taken. Should a later beat reach the disk before this write,
  // write_heartbeat_file sees the higher sequence number there and leaves it alone.
  QM_ASSIGN_OR_RETURN(HeartbeatWrite write, preserve_session_set_phase_core(session_id, read_clock(), phase));
  QM_TRY(lifecycle::run_blocking(inv.app().runtime(),
                                 [&write] { return write_heartbeat_file(write.staging_path, write.file); }));
  return shell::null_reply();
}

Reply session_check(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  auto& index = inv.state<keys::NotebookKeyIndex>();
  auto& pool = inv.state<db::NoteDbPool>();
  // The registry decides, asking back through the two callbacks whether a key is still registered
  // and a database lease still held. finalize_notebook makes the same check, so a session refused
  // here is refused there for the same reason.
  auto reason = preserve_session_check_state(
      session_id, read_clock(), [&index](const std::string& id) { return key_still_registered(index, id); },
      [&pool](const std::string& path, const std::string& token) { return lease_still_held(pool, path, token); });
  if (reason) return Status::Error(*reason);
  return shell::null_reply();
}

Reply session_retire_heartbeat_file(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  QM_ASSIGN_OR_RETURN(std::optional<std::string> dir, preserve_session_retire_heartbeat_dir(session_id));
  // No folder means there is no file to retire, which counts as success.
  if (!dir) return shell::null_reply();
  // Small unlinks in the command task itself; the first failure ends it, so the temp file
  // is tried only once the main file is gone.
  for (const char* file : {kHeartbeatName, kHeartbeatTempName}) {
    const std::string path = *dir + "/" + file;
    if (!os::exists(path)) continue;
    // The file may vanish between the exists test and the unlink; ENOENT then means the wanted
    // state is already reached.
    if (int err = os::unlink_errno(path); err != 0 && err != ENOENT) return Status::Error(os::error_text(err));
  }
  return shell::null_reply();
}

Reply staging_create_marked(Invocation& inv) {
  QM_ARG(std::string, session_id, inv, "sessionId");
  // The folder is created at the path kept by the session and never at one sent by the caller, so
  // only a name that attach_staging accepted through this command table is used.
  QM_ASSIGN_OR_RETURN(std::string staging_path, preserve_session_staging_path(session_id));
  QM_ASSIGN_OR_RETURN(records::StagingMarkResult mark, lifecycle::run_blocking(inv.app().runtime(), [&staging_path] {
                        return create_marked_staging_dir(staging_path);
                      }));
  // A mark that could not be set or confirmed arrives here as a result, not as an error: the
  // folder exists and the caller learns the mark's state from the reply.
  return shell::json_reply(mark);
}

Reply clear_dropbox_ignored(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  QM_TRY(lifecycle::run_blocking(inv.app().runtime(), [&path]() -> Status {
    // A path such as "/a/.." or "/" has no last name and is refused before any attribute is
    // touched.
    if (!final_path_name(path)) return Status::Error("invalid_path");
    return clear_dropbox_ignored_dir(path);
  }));
  return shell::null_reply();
}

// The callee refuses names that begin with ".", so this cannot strip the heartbeat from a staging
// folder, whose name starts with ".pvstage_".
Reply remove_heartbeat_files(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook_path, inv, "notebookPath");
  QM_TRY(lifecycle::run_blocking(inv.app().runtime(),
                                 [&notebook_path] { return remove_final_heartbeat_files(notebook_path); }));
  return shell::null_reply();
}

}  // namespace

// These strings are the names callers use, so renaming one breaks its callers even though
// everything still compiles. The last three calls add the verify, finalize and leftover commands
// to the same table.
void register_preserve_commands(shell::CommandTable& table) {
  table.add_async("preserve_session_begin", session_begin);
  table.add_async("preserve_session_end", session_end);
  table.add_async("preserve_hold_register", hold_register);
  table.add_async("preserve_hold_ack", hold_ack);
  table.add_async("preserve_hold_status", hold_status);
  table.add_async("preserve_session_attach_staging", attach_staging);
  table.add_async("preserve_keys_present", keys_present);
  table.add_async("preserve_session_heartbeat", session_heartbeat);
  table.add_async("preserve_session_set_phase", session_set_phase);
  table.add_async("preserve_session_check", session_check);
  table.add_async("preserve_session_retire_heartbeat_file", session_retire_heartbeat_file);
  table.add_async("preserve_staging_create_marked", staging_create_marked);
  table.add_async("preserve_clear_dropbox_ignored", clear_dropbox_ignored);
  table.add_async("preserve_remove_heartbeat_files", remove_heartbeat_files);
  register_staging_verify_commands(table);
  register_finalize_commands(table);
  register_leftover_staging_commands(table);
}

}  // namespace quillmar::preserve
