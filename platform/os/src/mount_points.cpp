#include "quillmar/platform/mount_points.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "quillmar/platform/os_error.h"

extern char** environ;

namespace quillmar::os {

bool is_disconnected_mount(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

Status detach_mount(const std::string& path) {
  if (path.find('\0') != std::string::npos) return status_from_errno(EINVAL);
  if (::umount2(path.c_str(), MNT_DETACH) == 0) return Status::Ok();
  const int err = errno;
  if (err != EPERM) return status_from_errno(err);
  // Never through a shell: the folder name goes to the helper as one argument.
  std::string prog = "fusermount3";
  std::string flags = "-uz";
  std::string target = path;
  char* argv[] = {prog.data(), flags.data(), target.data(), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return status_from_errno(rc);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return status_from_errno(errno);
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return Status::Ok();
  return status_from_errno(err);
}

}  // namespace quillmar::os
