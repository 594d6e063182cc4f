/*
 * Reads a path's modification time, following symbolic links, as seconds plus the nanoseconds
 * within that second; failures carry errno.
 */
#include "quillmar/platform/file_time.h"

#include <sys/stat.h>

#include <cerrno>

namespace quillmar::os {

SysResult<FileTime> modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysResult<FileTime>::failure(errno);
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace quillmar::os
