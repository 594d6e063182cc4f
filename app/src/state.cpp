#include <memory>

#include "quillmar/app/app.h"
#include "quillmar/app/webview_state.h"
#include "quillmar/batch/batch_state.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/indexfiles/index_locks.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/resources/resource_state.h"

namespace quillmar::app {

void register_managed_state(shell::StateRegistry& s) {
  s.manage(std::make_shared<batch::BatchCancelState>());
  s.manage(std::make_shared<ClipboardPromptSuppressedState>());
  s.manage(std::make_shared<BrowserAcceleratorSuppressedState>());
  s.manage(std::make_shared<resources::ThumbnailCancelState>());
  s.manage(std::make_shared<keys::MasterKeyBytesCache>());
  s.manage(std::make_shared<keys::NotebookKeyIndex>());
  s.manage(std::make_shared<keys::NotebookKeyPins>());
  s.manage(std::make_shared<keys::KeyMismatchVerdicts>());
  s.manage(std::make_shared<keys::PendingRecoveryDisplay>());
  s.manage(std::make_shared<folders::NotebookRootIndex>());
  s.manage(std::make_shared<batch::MigrationInFlight>());
  s.manage(std::make_shared<folders::NotesDbWriteMarker>());
  s.manage(std::make_shared<folders::ActiveWatcher>());
  s.manage(std::make_shared<db::NoteDbPool>());
  s.manage(std::make_shared<indexfiles::PinIndexLocks>());
  s.manage(std::make_shared<indexfiles::OrderIndexLocks>());
  s.manage(std::make_shared<indexfiles::MetaIndexLocks>());
  s.manage(std::make_shared<indexfiles::VaultPrefsLocks>());
  s.manage(std::make_shared<indexfiles::OpLogState>());
  s.manage(std::make_shared<resources::DragFileStoreHandle>());
}

}  // namespace quillmar::app
