#pragma once
// What the key commands share: reading secret arguments without ever describing their
// value, running a step on the blocking pool with the commands' failed-task answers, and
// the guard that logs a poisoned key registry met by a call.
// Thread safety: free functions; each call works on its own invocation.
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "lock_helpers.h"
#include "quillmar/db/note_db_pool.h"
#include "quillmar/keys/eviction.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/platform/faults.h"
#include "quillmar/shell/command.h"

namespace quillmar::keys {

// The prefix of a key command whose blocking step ended by an exception.
inline constexpr std::string_view kKeyTaskFailed = "key task failed: ";
// Tests arm it to make a blocking step fail as a crashed or cancelled task would.
inline constexpr std::string_view kBlockingStepFault = "keys.blocking_step";

// How a command answers a failed blocking step: the prefix and the failure's own text,
// or the fixed "key_generation_failed" of the commands that make key material.
enum class TaskFailure { kDescribed, kKeyGeneration };

// A text argument that is a password, recovery key or PIN: taken out of the argument
// object (whose copy is wiped) into a buffer wiped when released. A reader error names the
// key and the JSON kind only ("invalid type: integer, expected a string"), never the value.
Result<SecretBytes> secret_arg(shell::Invocation& inv, std::string_view key);

// The diagnostic line of a failed blocking step (no argument value appears in it).
void log_blocking_failure(const std::string& command, const std::string& what);

// Runs `fn` (returning Result<T>) on the blocking pool and waits for it. `fn` may refer to
// the caller's locals: the wait is synchronous.
template <class F>
std::invoke_result_t<F> on_blocking_pool(shell::Invocation& inv, TaskFailure failure, F&& fn) {
  using R = std::invoke_result_t<F>;
  auto answer = [&](const std::string& what) -> Status {
    log_blocking_failure(inv.command(), what);
    if (failure == TaskFailure::kKeyGeneration) return Status::Error("key_generation_failed");
    return Status::Error(std::string(kKeyTaskFailed) + what);
  };
  return inv.app().runtime().blocking_job(answer, [&]() -> R {
    if (Status injected = os::fault_point(kBlockingStepFault); !injected.ok()) {
      throw std::runtime_error(injected.message());
    }
    return fn();
  });
}

// Wraps a handler so that a call answered "mutex poisoned: <registry>" (a poisoned key
// registry stopped it) leaves one diagnostic line.
shell::Handler key_command(shell::Reply (*handler)(shell::Invocation&));

inline KeyState key_state_of(shell::Invocation& inv) {
  return {inv.state<NotebookKeyIndex>(), inv.state<MasterKeyBytesCache>(), inv.state<NotebookKeyPins>()};
}

inline EvictionTargets targets_of(shell::AppHandle& app) { return {&app.state<db::NoteDbPool>(), &app.runtime()}; }

}  // namespace quillmar::keys
