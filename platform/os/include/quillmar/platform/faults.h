#pragma once
// Named fault points. Production code calls `fault_point("snapshot.after_copy")` between
// steps that must survive a crash; normally it returns Ok at the cost of one atomic load.
// Tests arm a point to fail (an injected I/O error), to crash (the process ends at once
// with _exit(86), as a power cut would, without flushing or unwinding), to throw
// (std::runtime_error "injected fault at <point>", as a failing worker would) or to hold
// (the thread reports the point to the hold listener and waits until the point is
// released). Points are armed in-process with `arm_fault`, or for a child process through
// the environment, items separated by commas:
//   QUILLMAR_FAULTS="snapshot.after_copy=crash,rename=fail:28@2*1"
// An item reads <point>=<action>[:<errno>][@<n>][*<count>]: the action is fail, crash,
// throw, hold or off; a fail with an errno fails as its system call would
// ("<strerror> (os error <errno>)"); passages count from the arming, @n being the first
// that acts (default 1) and *count how many act (default all).
// A point can also be armed with a chosen errno for a number of hits (after letting some
// pass), for code whose rules depend on the error class, or with an action that runs on
// the thread reaching the point, for tests that must change the disk between two steps.
// Thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "quillmar/records/status.h"

namespace quillmar::os {

enum class FaultAction { kNone, kFail, kCrash, kThrow, kHold };

inline constexpr int kFaultCrashExitCode = 86;

// Ok, or the injected failure (IoError "injected fault at <point>"; with an armed errno
// the system's text and class for it).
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

// Arms one item of the form above; InvalidArgument for an item it cannot read.
Status arm_fault_item(std::string_view item);
// Lets the passages held at `point` go on.
void release_fault(std::string_view point);
// Called with the point each time a passage starts to hold; empty for none.
void set_fault_hold_listener(std::function<void(const std::string& point)> listener);

}  // namespace quillmar::os
