#pragma once
// Named fault points. Production code calls `fault_point("snapshot.after_copy")` between
// steps that must survive a crash; normally it returns Ok at the cost of one atomic load.
// Tests arm a point to fail (an injected I/O error) or to crash (the process ends at once
// with _exit(86), as a power cut would, without flushing or unwinding). Points are armed
// in-process with `arm_fault`, or for a child process through the environment:
//   QUILLMAR_FAULTS="snapshot.after_copy=crash,rename=fail"
// Thread-safe.

#include <string>
#include <string_view>

#include "quillmar/records/status.h"

namespace quillmar::os {

enum class FaultAction { kNone, kFail, kCrash };

inline constexpr int kFaultCrashExitCode = 86;

Status fault_point(std::string_view name);
void arm_fault(std::string_view name, FaultAction action);
void disarm_all_faults();

}  // namespace quillmar::os
