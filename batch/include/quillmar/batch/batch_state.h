#pragma once
// Process-wide state of the batch jobs and migrations.
// Thread safety: atomics and poisonable locks; any thread.
#include <atomic>
#include <set>
#include <string>
#include <string_view>

#include "quillmar/platform/mutex.h"

namespace quillmar::batch {

// The shared cancel flag of the batch jobs.
struct BatchCancelState final {
  static constexpr std::string_view kStateName = "BatchCancelState";
  std::atomic<bool> cancel{false};
};

// Normalized folder paths with a migration running.
struct MigrationInFlight final {
  static constexpr std::string_view kStateName = "MigrationInFlight";
  Poisonable<std::set<std::string>> paths{"MigrationInFlight"};
};

}  // namespace quillmar::batch
