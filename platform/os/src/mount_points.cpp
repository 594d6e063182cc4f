#include "quillmar/platform/mount_points.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "quillmar/platform/os_error.h"

extern char** environ;

namespace quillmar::os {
namespace {

// Read by the signal handler: only plain memory and system calls there.
char g_detach_dir[4096];
std::atomic<bool> g_detach_armed{false};

void detach_then_die(int sig) {
  const int saved = errno;
  if (g_detach_armed.load()) {
    if (::umount2(g_detach_dir, MNT_DETACH) != 0 && errno == EPERM) {
      char prog[] = "/usr/bin/fusermount3";
      char flags[] = "-uz";
      char* argv[] = {prog, flags, g_detach_dir, nullptr};
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execve(prog, argv, environ);
        ::_exit(127);
      }
      if (pid > 0) (void)::waitpid(pid, nullptr, 0);
    }
  }
  errno = saved;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool is_disconnected_mount(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

namespace {

// A mount point as mountinfo writes it: space, tab, newline and backslash as \ooo.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> mount_type_at(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::ifstream table("/proc/self/mountinfo");
  std::optional<std::string> type;
  // Later lines are mounts made later: the last one on the folder is the one it shows.
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    if (unescape_mount_field(point) != path) continue;
    // Optional fields end at the lone "-"; the type follows it.
    std::string word;
    while (fields >> word && word != "-") {
    }
    if (word == "-" && fields >> word) type = word;
  }
  return type;
}

std::vector<HeldDescriptor> open_descriptors() {
  std::vector<HeldDescriptor> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0) continue;
    fds.push_back({static_cast<int>(fd), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }
  ::closedir(dir);
  return fds;
}

void close_new_sockets_on_exec(const std::vector<HeldDescriptor>& before) {
  for (const HeldDescriptor& held : open_descriptors()) {
    if (std::find(before.begin(), before.end(), held) != before.end()) continue;
    struct stat st {};
    if (::fstat(held.fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int flags = ::fcntl(held.fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(held.fd, F_SETFD, flags | FD_CLOEXEC);
  }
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

void detach_on_termination(const std::string& path) {
  static std::once_flag installed;
  g_detach_armed = false;
  if (path.empty() || path.size() >= sizeof(g_detach_dir) || path.find('\0') != std::string::npos) return;
  std::memcpy(g_detach_dir, path.c_str(), path.size() + 1);
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_handler = detach_then_die;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
  });
  g_detach_armed = true;
}

}  // namespace quillmar::os
