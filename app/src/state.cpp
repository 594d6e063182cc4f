/*
 * Creates the program's long-lived shared objects and hands them to the state registry, from which
 * command handlers fetch them by type. It also joins modules through callbacks: the drive gets its
 * mounter and its access to the asset scope, and key eviction gets the handlers that reach
 * preservation sessions and the mounted drive.
 */
#include <memory>

#include "hooks.h"
#include "quillmar/app/app.h"
#include "quillmar/app/webview_state.h"
#include "quillmar/batch/batch_state.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/drive/drive_mount.h"
#include "quillmar/drive/held_events.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/fuse/fuse_mounter.h"
#include "quillmar/indexfiles/index_locks.h"
#include "quillmar/keys/eviction.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/preserve/migration_in_flight.h"
#include "quillmar/preserve/session_registry.h"
#include "quillmar/resources/resource_state.h"

namespace quillmar::app {

void register_managed_state(shell::StateRegistry& s) {
  s.manage(std::make_shared<batch::BatchCancelState>());
  // This and the next object hold the window labels for which suppress_once has claimed its
  // routine; they are separate types, so the two commands keep separate sets.
  s.manage(std::make_shared<ClipboardPromptSuppressedState>());
  s.manage(std::make_shared<BrowserAcceleratorSuppressedState>());
  s.manage(std::make_shared<resources::ThumbnailCancelState>());
  s.manage(std::make_shared<keys::MasterKeyBytesCache>());
  s.manage(std::make_shared<keys::NotebookKeyIndex>());
  s.manage(std::make_shared<keys::NotebookKeyPins>());
  s.manage(std::make_shared<keys::KeyMismatchVerdicts>());
  s.manage(std::make_shared<keys::PendingRecoveryDisplay>());
  s.manage(std::make_shared<folders::NotebookRootIndex>());
  s.manage(std::make_shared<preserve::MigrationInFlight>());
  s.manage(std::make_shared<folders::NotesDbWriteMarker>());
  s.manage(std::make_shared<folders::ActiveWatcher>());
  s.manage(std::make_shared<db::NoteDbPool>());
  s.manage(std::make_shared<indexfiles::PinIndexLocks>());
  s.manage(std::make_shared<indexfiles::OrderIndexLocks>());
  s.manage(std::make_shared<indexfiles::MetaIndexLocks>());
  s.manage(std::make_shared<indexfiles::VaultPrefsLocks>());
  s.manage(std::make_shared<indexfiles::OpLogState>());
  s.manage(std::make_shared<resources::DragFileStoreHandle>());
  // Kept in a local variable because the eviction handler further down must refer to the same cell
  // that the registry holds.
  auto drive_slot = std::make_shared<drive::DriveSlotCell>();
  s.manage(drive_slot);
  // The drive mounts through the FUSE adapter; its folder is served to the pages while mounted.
  s.manage(std::make_shared<drive::DriveServices>(
      drive::DriveServices{fuse::make_fuse_mounter(),
                           [](const std::string& dir) { return shell_services().asset_scope.allow_directory(dir); },
                           [](const std::string& dir) { shell_services().asset_scope.withdraw_directory(dir); }}));
  // Detaching or revoking a notebook key aborts the preservation sessions that need it.
  keys::EvictionHandlers handlers;
  // The result is dropped, so a failure to mark sessions isn't reported back to the eviction that
  // called this.
  handlers.mark_preserve_sessions_of_notebook = [](const std::string& notebook_id) {
    (void)preserve::mark_preserve_sessions_of_notebook(notebook_id);
  };
  // A mounted drive whose notebook lost its key is stopped and its records sealed.
  handlers.stop_drive_for_evicted_keys =
      [weak = std::weak_ptr<drive::DriveSlotCell>(drive_slot)](keys::NotebookKeyIndex& index) {
        // The handlers outlive this function, and a weak pointer keeps them from prolonging the
        // cell's life. Once its last owner has let go, lock() yields null and the eviction leaves
        // the drive alone.
        if (auto cell = weak.lock()) drive::stop_drive_for_evicted_keys(cell, index);
      };
  // Installed last, when both handlers are filled in and the drive cell is already managed.
  keys::set_eviction_handlers(std::move(handlers));
}

}  // namespace quillmar::app
