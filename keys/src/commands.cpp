/*
 * Answers the synchronous key and spool commands and reacts to two application events, a destroyed
 * window and a load of the main page. A handler reads its arguments, calls the registry,
 * pending-recovery or spool function that does the work, and turns the result into JSON text; a
 * failed status leaves through the macros as the reply. The handlers keep no state of their own:
 * the key index, the master key cache and the parked recovery displays live in the application
 * state. The two event functions first change the key registry and then let on_keys_evicted clean
 * up what depended on the lost keys.
 */
#include "quillmar/keys/commands.h"

#include <fmt/core.h>

#include "command_support.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/eviction.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/pending_recovery.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/records/key_records.h"

namespace quillmar::keys {
namespace {

// The list is made for the calling window's label. Its entries are moved into record types because
// those are what json_reply serialises.
shell::Reply key_holders(shell::Invocation& inv) {
  QM_ASSIGN_OR_RETURN(auto holders, list_key_holders(inv.state<NotebookKeyIndex>(), inv.window_label()));
  std::vector<records::NotebookKeyHolders> out;
  for (auto& h : holders) out.push_back({std::move(h.notebook_id), std::move(h.labels)});
  return shell::json_reply(out);
}

shell::Reply clear_master_key(shell::Invocation& inv) {
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  // An omitted notebookId is not refused here; it goes on as an empty optional, and
  // drop_master_key_bytes decides what that covers.
  QM_TRY(drop_master_key_bytes(inv.state<NotebookKeyIndex>(), inv.state<MasterKeyBytesCache>(), notebook_id));
  return shell::null_reply();
}

shell::Reply attach_window(shell::Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  // The label comes from the invocation and not from an argument, so a page can attach only the
  // window it is calling from.
  QM_TRY(attach_window_key(inv.state<NotebookKeyIndex>(), notebook_id, inv.window_label()));
  return shell::null_reply();
}

shell::Reply unregister_key(shell::Invocation& inv) {
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  // The eviction targets go along because detaching may cost a notebook its key, and the database
  // pool and runtime are needed to close what relied on it.
  QM_TRY(detach_window_key(inv.state<NotebookKeyIndex>(), inv.state<MasterKeyBytesCache>(), targets_of(inv.app()),
                           notebook_id, inv.window_label()));
  return shell::null_reply();
}

shell::Reply take_recovery(shell::Invocation& inv) {
  QM_ARG(std::string, token, inv, "token");
  QM_ARG(std::string, notebook_id, inv, "notebookId");
  QM_ASSIGN_OR_RETURN(SecretBytes display, take_pending_recovery(inv.state<PendingRecoveryDisplay>(), token,
                                                                 notebook_id, inv.window_label()));
  std::string reply;
  json::write_string(reply, crypto::as_text(display));
  return reply;
}

shell::Reply list_recovery(shell::Invocation& inv) {
  std::vector<records::PendingRecoveryEntry> out;
  QM_ASSIGN_OR_RETURN(auto rows, list_pending_recovery(inv.state<PendingRecoveryDisplay>(), inv.window_label()));
  for (auto& row : rows) {
    // A row carries the token, the notebook and the age, but not the recovery key itself; the text
    // is fetched with that token through take_recovery.
    out.push_back({std::move(row.token), std::move(row.notebook_id), row.minutes_ago});
  }
  return shell::json_reply(out);
}

shell::Reply discard_recovery(shell::Invocation& inv) {
  QM_ARG(std::string, token, inv, "token");
  QM_ASSIGN_OR_RETURN(bool removed,
                      discard_pending_recovery(inv.state<PendingRecoveryDisplay>(), token, inv.window_label()));
  // The reply is raw JSON, so the bare words true and false are already complete boolean values.
  return std::string(removed ? "true" : "false");
}

shell::Reply create_diary_stage(shell::Invocation& inv) {
  QM_OPT_ARG(std::string, notebook_id, inv, "notebookId");
  QM_PATH_ARG(std::string, file_name, inv, "fileName");
  QM_ASSIGN_OR_RETURN(std::string path, create_diary_stage_spool(notebook_id, file_name));
  std::string reply;
  json::write_string(reply, path);
  return reply;
}

shell::Reply discard_spool(shell::Invocation& inv) {
  QM_PATH_ARG(std::string, path, inv, "path");
  discard_spool_path(path);
  return shell::null_reply();
}

shell::Reply cleanup_temp(shell::Invocation&) {
  discard_spools_for_cleanup();
  return shell::null_reply();
}

}  // namespace

// Command names are the contract with the interface, so renaming one breaks its callers. Each
// handler is wrapped by key_command, which logs a call stopped by a poisoned registry.
void register_keys_commands(shell::CommandTable& table) {
  table.add_sync("notebook_key_holders", key_command(key_holders));
  table.add_sync("clear_master_key", key_command(clear_master_key));
  table.add_sync("attach_window_to_notebook_key", key_command(attach_window));
  table.add_sync("unregister_notebook_key", key_command(unregister_key));
  table.add_sync("take_pending_recovery_key", key_command(take_recovery));
  table.add_sync("list_pending_recovery_displays", key_command(list_recovery));
  table.add_sync("discard_pending_recovery_display", key_command(discard_recovery));
  table.add_sync("spool_create_diary_stage", key_command(create_diary_stage));
  table.add_sync("spool_discard", key_command(discard_spool));
  table.add_sync("cleanup_all_temp", key_command(cleanup_temp));
  register_key_unlock_commands(table);
}

// Later steps do not depend on the key release succeeding: its result is held in `evicted` and
// returned only at the end. An early return on failure would leave the window's recovery displays
// parked and, for the main window, the spools on disk.
Status on_window_destroyed(shell::AppHandle& app, const std::string& window) {
  auto& index = app.state<NotebookKeyIndex>();
  Result<std::vector<std::string>> evicted = release_window_keys(index, app.state<MasterKeyBytesCache>(), window);
  if (evicted.ok() && !evicted->empty()) on_keys_evicted(targets_of(app), index, *evicted);
  // The parked displays and the spools go even when the key registry is poisoned; a
  // poisoned display registry keeps nothing a later window could take, so a line is enough.
  if (Status forgot = forget_window_recovery_displays(app.state<PendingRecoveryDisplay>(), window); !forgot.ok()) {
    fmt::print(stderr, "[on_window_event] {}\n", forgot.message());
  }
  if (window == "main") discard_all_spools();
  return evicted.ok() ? Status::Ok() : evicted.status();
}

// Wipes first and cleans up second, so the handlers that read the live keys find them already
// gone. The empty optional means all notebooks, which discards all spools. If the wipe fails, the
// cleanup is skipped and the error is returned.
Status on_main_page_load(shell::AppHandle& app) {
  auto& index = app.state<NotebookKeyIndex>();
  QM_TRY(wipe_all_notebook_keys(index, app.state<MasterKeyBytesCache>()));
  on_keys_evicted(targets_of(app), index, std::nullopt);
  return Status::Ok();
}

}  // namespace quillmar::keys
