#pragma once
// The last-write time of a path as the file system keeps it (st_mtim), whole seconds and
// nanoseconds apart, so that no range of times overflows on the way. Thread-safe.
#include <cstdint>
#include <string>

#include "quillmar/platform/os_error.h"

namespace quillmar::os {

struct FileTime {
  std::int64_t seconds = 0;      // since 1970-01-01 00:00:00 UTC; negative before it
  std::int64_t nanoseconds = 0;  // 0 to 999,999,999
};

// stat(2), links followed; the errno when it fails.
SysResult<FileTime> modification_time(const std::string& path);

}  // namespace quillmar::os
