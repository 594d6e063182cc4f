#pragma once
// The managed states the key commands need, as the program registers them, for tests that
// put the key commands behind a dispatcher of their own.
#include <memory>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/pending_recovery.h"
#include "quillmar/shell/state_registry.h"

namespace quillmar::keys {

inline void manage_key_states(shell::StateRegistry& states) {
  states.manage(std::make_shared<MasterKeyBytesCache>());
  states.manage(std::make_shared<NotebookKeyIndex>());
  states.manage(std::make_shared<NotebookKeyPins>());
  states.manage(std::make_shared<KeyMismatchVerdicts>());
  states.manage(std::make_shared<PendingRecoveryDisplay>());
  states.manage(std::make_shared<db::NoteDbPool>());
}

}  // namespace quillmar::keys
