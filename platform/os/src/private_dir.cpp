#include "quillmar/platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"

namespace quillmar::os {
namespace {

// The folder itself, never what a link at `path` points to.
File open_dir_no_follow(const std::string& path) {
  return File(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::uint32_t effective_user_id() { return static_cast<std::uint32_t>(::geteuid()); }
std::uint32_t effective_group_id() { return static_cast<std::uint32_t>(::getegid()); }

Status create_private_dir(const std::string& path) {
  // A folder that is there is narrowed even when making a missing parent failed.
  Status made = create_dirs(path, 0700);
  File dir = open_dir_no_follow(path);
  if (!dir.is_open()) return made.ok() ? status_from_errno(errno) : made;
  struct stat st {};
  if (::fstat(dir.native(), &st) != 0) return status_from_errno(errno);
  // Through the open folder, so a link swapped in meanwhile is not what changes mode.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::fchmod(dir.native(), 0700) != 0) {
    return status_from_errno(errno);
  }
  return made;
}

bool is_private_dir(const std::string& path) {
  File dir = open_dir_no_follow(path);
  if (!dir.is_open()) return false;
  struct stat st {};
  return ::fstat(dir.native(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace quillmar::os
