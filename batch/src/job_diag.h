#pragma once
// What the batch jobs print on standard error, and how long a job has run for it.
// Thread safety: free functions, callable from any thread.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "quillmar/platform/clock.h"

namespace quillmar::batch {

// A line on standard error; a failed write is of no concern to the job.
template <class... Args>
void diag(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, format, std::forward<Args>(args)...);
}

inline double seconds_since(std::int64_t start_mono_nanos) {
  return static_cast<double>(os::clock().mono_nanos() - start_mono_nanos) / 1e9;
}

}  // namespace quillmar::batch
