#include "quillmar/platform/process.h"

#include <sys/prctl.h>

#include <cerrno>

#include "quillmar/platform/os_error.h"

namespace quillmar::os {

Status forbid_core_dumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return status_from_errno(errno, "prctl");
  return Status::Ok();
}

}  // namespace quillmar::os
