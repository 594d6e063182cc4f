#pragma once
// What the key commands share: reading secret arguments without ever describing their
// value, the answers of their blocking steps that fail (run with shell::run_blocking_step),
// and the guard that logs a poisoned key registry met by a call.
// Thread safety: free functions; each call works on its own invocation.
#include <string>
#include <string_view>

#include "lock_helpers.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/eviction.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/command_support.h"

namespace quillmar::keys {

// The prefix of a key command whose blocking step ended by an exception.
inline constexpr std::string_view kKeyTaskFailed = "key task failed: ";
// Tests arm it to make a blocking step fail as a crashed or cancelled task would.
inline constexpr std::string_view kBlockingStepFault = "keys.blocking_step";

// How a key command answers a blocking step that ended by an exception: the prefix and the
// failure's own text, or the fixed "key_generation_failed" of the commands that make key
// material. Either leaves a diagnostic line (no argument value appears in it).
inline constexpr shell::StepFailure kTaskFailed{.text = kKeyTaskFailed, .fault = kBlockingStepFault, .logged = true};
inline constexpr shell::StepFailure kKeyGenerationFailed{
    .text = "key_generation_failed", .describe = false, .fault = kBlockingStepFault, .logged = true};

// A text argument that is a password, recovery key or PIN: taken out of the argument
// object (whose copy is wiped) into a buffer wiped when released. A reader error names the
// key and the JSON kind only ("invalid type: integer, expected a string"), never the value.
Result<SecretBytes> secret_arg(shell::Invocation& inv, std::string_view key);

// Wraps a handler so that a call answered "mutex poisoned: <registry>" (a poisoned key
// registry stopped it) leaves one diagnostic line.
shell::Handler key_command(shell::Reply (*handler)(shell::Invocation&));

inline KeyState key_state_of(shell::Invocation& inv) {
  return {inv.state<NotebookKeyIndex>(), inv.state<MasterKeyBytesCache>(), inv.state<NotebookKeyPins>()};
}

inline EvictionTargets targets_of(shell::AppHandle& app) { return {&app.state<db::NoteDbPool>(), &app.runtime()}; }

}  // namespace quillmar::keys
