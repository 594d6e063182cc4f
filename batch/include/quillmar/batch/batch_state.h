#pragma once
// Process-wide state of the batch jobs (the set of migrations in flight is preserve/'s).
// Thread safety: atomics and poisonable locks; any thread.
#include <atomic>
#include <string_view>

#include "quillmar/platform/mutex.h"

namespace quillmar::batch {

// The shared cancel flag of the batch jobs.
struct BatchCancelState final {
  static constexpr std::string_view kStateName = "BatchCancelState";
  std::atomic<bool> cancel{false};
};

}  // namespace quillmar::batch
