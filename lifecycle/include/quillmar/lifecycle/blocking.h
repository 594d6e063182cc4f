#pragma once
// Hands a command's file and database work to the runtime's blocking pool and waits for
// it, as a command's blocking step (shell/command_support.h); a task that throws becomes
// the command's "blocking task failed: <what>" answer.
// Thread safety: call from a task of the runtime, never from a blocking thread.
#include <utility>

#include "quillmar/records/result.h"
#include "quillmar/shell/command_support.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::lifecycle {

template <class F>
auto run_blocking(shell::Runtime& rt, F fn) -> decltype(fn()) {
  return shell::run_blocking_step(rt, shell::kBlockingTaskFailed, fn);
}

}  // namespace quillmar::lifecycle
