/*
 * Fills the command table for the headless, desktop and loopback runs alike, by handing the same
 * table to one subsystem after another. No call reports a result, so a failed registration cannot
 * be noticed here. The headless and desktop runs fill the table before their event loop calls
 * setup_app, so registering must not count on what that hook prepares, such as the drag-out server
 * or the main window.
 */
#include "quillmar/batch/commands.h"

#include "hooks.h"
#include "quillmar/app/app.h"
#include "quillmar/clone/commands.h"
#include "quillmar/drive/drive_mount.h"
#include "quillmar/folders/commands.h"
#include "quillmar/folios/commands.h"
#include "quillmar/indexfiles/commands.h"
#include "quillmar/keys/commands.h"
#include "quillmar/lifecycle/commands.h"
#include "quillmar/links/commands.h"
#include "quillmar/notes/commands.h"
#include "quillmar/notes/write_commands.h"
#include "quillmar/preserve/commands.h"
#include "quillmar/resources/drag_server.h"
#include "quillmar/resources/encryption_commands.h"
#include "quillmar/resources/note_cache.h"
#include "quillmar/resources/resource_read_commands.h"
#include "quillmar/resources/thumbnail_commands.h"
#include "quillmar/resources/vault_commands.h"

namespace quillmar::app {

// Each subsystem registers its own commands from its own folder; a command joins the
// table only once its handler is built.
void register_commands(shell::CommandTable& table) {
  // The desktop run assigns the web-view routines only after this table is filled, so these
  // handlers must look a routine up when the command runs, not while registering.
  register_shell_commands(table);
  indexfiles::register_indexfiles_commands(table);
  notes::register_note_query_commands(table);
  lifecycle::register_lifecycle_commands(table);
  keys::register_keys_commands(table);
  folios::register_folio_commands(table);
  notes::register_note_write_commands(table);
  links::register_links_commands(table);
  folders::register_folder_commands(table);
  resources::register_vault_commands(table);
  resources::register_encryption_commands(table);
  resources::register_thumbnail_commands(table);
  resources::register_note_cache_commands(table);
  resources::register_drag_commands(table);
  resources::register_resource_read_commands(table);
  batch::register_batch_commands(table);
  drive::register_drive_commands(table);
  preserve::register_preserve_commands(table);
  clone::register_clone_commands(table);
}

}  // namespace quillmar::app
