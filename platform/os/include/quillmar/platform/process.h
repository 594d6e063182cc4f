#pragma once
// Process-wide protections. Thread-safe; meant for the first lines of start-up.

#include "quillmar/records/status.h"

namespace quillmar::os {

// Marks the process not dumpable (PR_SET_DUMPABLE 0): a crash writes no core file and
// other unprivileged processes cannot read its memory, so unlocked keys and passwords
// never reach a dump. "prctl: <error text>" when the kernel refuses.
Status forbid_core_dumps();

}  // namespace quillmar::os
