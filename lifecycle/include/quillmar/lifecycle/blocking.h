#pragma once
// Hands a command's file and database work to the runtime's blocking pool and waits for
// it; a task that throws becomes the command's "blocking task failed: <what>" answer.
// Thread safety: call from a task of the runtime, never from a blocking thread.
#include <exception>
#include <string>
#include <utility>

#include "quillmar/records/result.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::lifecycle {

inline constexpr const char* kBlockingFailed = "blocking task failed: ";

template <class F>
auto run_blocking(shell::Runtime& rt, F fn) -> decltype(fn()) {
  return rt.blocking_job(kBlockingFailed, std::move(fn));
}

}  // namespace quillmar::lifecycle
