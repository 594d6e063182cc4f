#pragma once
// The key and spool commands, and the window hooks of the key state.
// Thread safety: the synchronous commands run on the dispatcher's thread, the others as
// runtime tasks; the hooks on the event loop.
#include <string>

#include "quillmar/records/result.h"
#include "quillmar/shell/command.h"

namespace quillmar::keys {

// Every key and spool command (the asynchronous ones through register_key_unlock_commands).
void register_keys_commands(shell::CommandTable& table);
// Key creation, the unlock commands, password change, recovery reissue, the candidate
// check, the lineage MAC, revocation after a mismatch and the PIN hash.
void register_key_unlock_commands(shell::CommandTable& table);

// A window was destroyed: its keys are released (the cascade runs for the notebooks it
// alone held) and its parked recovery displays are dropped; "main" going also discards
// every spool. A poisoned key index or cache answers "mutex poisoned: <registry>"; the
// steps that do not need them still run.
Status on_window_destroyed(shell::AppHandle& app, const std::string& window);
// The "main" page starts loading: every key is wiped and the cascade runs for all.
// "mutex poisoned: <registry>" when the keys could not be wiped (nothing ran then).
Status on_main_page_load(shell::AppHandle& app);

}  // namespace quillmar::keys
