#pragma once
// Named fault points. Production code calls `fault_point("snapshot.after_copy")` between
// steps that must survive a crash; normally it returns Ok at the cost of one atomic load.
// Tests arm a point to fail (an injected I/O error) or to crash (the process ends at once
// with _exit(86), as a power cut would, without flushing or unwinding). Points are armed
// in-process with `arm_fault`, or for a child process through the environment:
//   QUILLMAR_FAULTS="snapshot.after_copy=crash,rename=fail"
// A point can also be armed with a chosen errno for a number of hits (after letting some
// pass), for code whose rules depend on the error class, or with an action that runs on
// the thread reaching the point, for tests that must change the disk between two steps.
// Thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "quillmar/records/status.h"

namespace quillmar::os {

enum class FaultAction { kNone, kFail, kCrash };

inline constexpr int kFaultCrashExitCode = 86;

// Ok, or the injected failure (IoError; the errno's class when one was armed).
Status fault_point(std::string_view name);
// 0, or the errno the point was armed with (EIO for a plain kFail). Runs an armed action
// first and crashes like fault_point.
int fault_errno(std::string_view name);

void arm_fault(std::string_view name, FaultAction action);
// The point lets `skip` hits pass, then fails with `err` on the next `times` hits (-1:
// every later hit), then passes again.
void arm_fault_errno(std::string_view name, int err, int times = -1, int skip = 0);
// `action` runs each time a thread reaches the point, outside the registry's lock; the
// point then passes.
void arm_fault_action(std::string_view name, std::function<void()> action);
void disarm_all_faults();

}  // namespace quillmar::os
