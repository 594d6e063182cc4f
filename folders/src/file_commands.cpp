/*
 * Holds the handlers of the file commands: each reads its arguments from the invocation, calls one
 * routine of the folder or sync code, and turns the outcome into a JSON reply or an error. Most of
 * the file work goes through the runtime's blocking pool, and the handler waits for the job, which
 * is why the lambdas may capture locals by reference. The two marking commands discard the outcome
 * of their work and answer null.
 */
#include "quillmar/folders/file_commands.h"

#include <cstdint>

#include "quillmar/db/sync_ignore.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/folders/history_files.h"
#include "quillmar/folders/index_attr.h"
#include "quillmar/folders/note_repair.h"
#include "quillmar/folders/rescue_notes.h"
#include "quillmar/folders/reveal.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/folders/small_files.h"

namespace quillmar::folders {
namespace {

using shell::Invocation;
using shell::Reply;

// The reply is the bare JSON literal, so it needs no encoding step.
Reply bool_reply(bool value) { return std::string(value ? "true" : "false"); }

Reply reveal_in_notebook(Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_PATH_ARG(std::string, rel_path, inv, "relPath");
  // The text is checked before the registry is asked, so a malformed path gives
  // "reveal_invalid_path" even when the notebook id is unknown.
  auto components = parse_reveal_rel_path(rel_path);
  if (!components) return Status::Error("reveal_invalid_path");
  QM_ASSIGN_OR_RETURN(auto root, registered_root(inv.state<NotebookRootIndex>(), notebook_id));
  if (!root) return Status::Error("reveal_not_registered");
  // Resolving against the registered root confines the launch: only the canonical path that comes
  // back is handed to the host, not the caller's text.
  QM_ASSIGN_OR_RETURN(RevealTarget target, resolve_reveal_target(*root, *components));
  // The desktop host waits for the file manager's answer over the session bus, so the
  // launch runs on the blocking pool rather than holding a task thread.
  Status launched = inv.app().runtime().blocking([&] { return inv.app().host().reveal(target.path, target.mode); });
  // The host's own message is dropped; the caller gets one fixed code for every failed launch.
  if (!launched.ok()) return Status::Error("reveal_spawn_failed");
  return shell::null_reply();
}

Reply create_dirs(Invocation& inv) {
  QM_PATH_ARG(std::string, base, inv, "base");
  QM_PATH_ARG(std::vector<std::string>, dirs, inv, "dirs");
  // An empty list is answered at once, without occupying a blocking thread.
  if (dirs.empty()) return shell::null_reply();
  QM_TRY(inv.app().runtime().blocking_job(shell::kBlockingFailedBatch, [&] { return create_dirs_inside(base, dirs); }));
  return shell::null_reply();
}

Reply read_optional_text_file(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  auto& runtime = inv.app().runtime();
  // Each attempt is a blocking job of its own, so the pauses between attempts pass in the
  // runtime's sleep and hold no pool thread. With four failed attempts that is four short jobs and
  // 50 + 150 + 400 = 600 ms of waiting.
  auto attempt = [&]() -> Result<std::optional<std::string>> {
    // A job that itself breaks down is reported as an IoError, the one kind read_with_retries
    // tries again, so it gets the same further attempts as a failed read.
    return runtime.blocking_job([](const std::string& what) { return Status::IoError("spawn_blocking失敗: " + what); },
                                [&] { return read_text_once(path); });
  };
  QM_ASSIGN_OR_RETURN(auto text, read_with_retries(path, attempt, [&](auto delay) { runtime.sleep_for(delay); }));
  // Null means that the file is missing; an empty file is answered as an empty JSON string, so a
  // caller can tell the two apart.
  if (!text) return shell::null_reply();
  return shell::json_reply(*text);
}

// The job returns Ok whatever marking did, and the job's own status is dropped as well, so a null
// reply does not prove that the mark was set.
Reply mark_path_dropbox_ignored(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  (void)inv.app().runtime().blocking_job("", [&] {
    db::mark_dropbox_ignored(path);
    return Status::Ok();
  });
  return shell::null_reply();
}

// Linux has no hidden attribute: the bookkeeping names already begin with a dot.
Reply set_hidden_attribute(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  return shell::null_reply();
}

Reply delete_resource_folder(Invocation& inv) {
  QM_PATH_ARG(std::string, note_folder, inv, "noteFolderPath");
  QM_PATH_ARG(std::string, folder, inv, "folderDiskName");
  QM_OPT_PATH_ARG(std::string, parent, inv, "parentDiskName");
  // Without a parent the folder is looked for directly in the note folder; with one, a single
  // level below it.
  QM_TRY(remove_empty_resource_folder(note_folder, parent, folder));
  return shell::null_reply();
}

Reply repair_plaintext(Invocation& inv) {
  QM_PATH_ARG(std::string, notebook, inv, "notebookPath");
  QM_ASSIGN_OR_RETURN(std::uint32_t copied, repair_plaintext_note_structure(notebook));
  return std::to_string(copied);
}

Reply history_write_with_time(Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  QM_ARG(std::string, text, inv, "text");
  QM_ARG(std::int64_t, mtime_ms, inv, "mtimeMs");
  // The answer tells what write_history_file returned, so a false is a normal reply and only a
  // failed status becomes an error.
  QM_ASSIGN_OR_RETURN(bool written, inv.app().runtime().blocking_job(shell::kBlockingFailedCommon, [&] {
    return write_history_file(path, text, mtime_ms);
  }));
  return bool_reply(written);
}

Reply mark_dir_not_content_indexed(Invocation& inv) {
  QM_PATH_ARG(std::string, vault_path, inv, "vaultPath");
  (void)inv.app().runtime().blocking_job("", [&] {
    (void)mark_not_content_indexed(vault_path);
    return Status::Ok();
  });
  return shell::null_reply();
}

Reply rescue_note_write(Invocation& inv) {
  QM_PATH_ARG(std::string, stem, inv, "stem");
  QM_ARG(bool, is_encrypted, inv, "isEncrypted");
  QM_ARG(std::string, body, inv, "body");
  QM_ARG(std::string, meta_json, inv, "metaJson");
  const std::string& data_dir = inv.app().data_dir();
  // Checked before a job is started: with an empty data folder the rescue path would begin with no
  // base to lie in.
  if (data_dir.empty()) return Status::Error("rescue_no_app_dir: no application data folder");
  QM_ASSIGN_OR_RETURN(auto written, inv.app().runtime().blocking_job(shell::kBlockingFailedCommon, [&] {
    return write_rescue_note(data_dir, stem, is_encrypted, body, meta_json);
  }));
  return shell::json_reply(written);
}

}  // namespace

// The text is the name a command is called by. It equals the handler's name except for the repair,
// whose handler is `repair_plaintext`.
void register_file_commands(shell::CommandTable& table) {
  table.add_async("reveal_in_notebook", reveal_in_notebook);
  table.add_async("create_dirs", create_dirs);
  table.add_async("read_optional_text_file", read_optional_text_file);
  table.add_async("mark_path_dropbox_ignored", mark_path_dropbox_ignored);
  table.add_async("set_hidden_attribute", set_hidden_attribute);
  table.add_async("delete_resource_folder", delete_resource_folder);
  table.add_sync("repair_plaintext_note_structure", repair_plaintext);
  table.add_async("history_write_with_time", history_write_with_time);
  table.add_async("mark_dir_not_content_indexed", mark_dir_not_content_indexed);
  table.add_async("rescue_note_write", rescue_note_write);
}

}  // namespace quillmar::folders
