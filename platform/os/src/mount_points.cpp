#include "quillmar/platform/mount_points.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/process.h"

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

namespace {

constexpr int kHelperEnd = 3;  // where the helper finds its end of the socket

// The descriptor the helper sends with one byte, close-on-exec; -1 when it sent none.
int receive_device(int socket) {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = 0;
  do {
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
      return fd;
    }
  }
  return -1;
}

}  // namespace

Result<HelperMount> mount_with_helper(const std::string& dir, const std::string& options) {
  if (dir.find('\0') != std::string::npos || options.find('\0') != std::string::npos) {
    return status_from_errno(EINVAL);
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return status_from_errno(errno, "socketpair");
  File ours(ends[0]);
  File theirs(ends[1]);
  // The copy the helper gets is made in the child alone, by a dup2 onto its number; a
  // descriptor already on that number moves out of the way first.
  File moved;
  int source = theirs.native();
  if (source == kHelperEnd) {
    moved = File(::fcntl(source, F_DUPFD_CLOEXEC, kHelperEnd + 1));
    if (!moved.is_open()) return status_from_errno(errno, "fcntl");
    source = moved.native();
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "_FUSE_COMMFD=", 13) != 0) env.emplace_back(*e);
  }
  env.push_back("_FUSE_COMMFD=" + std::to_string(kHelperEnd));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = "fusermount3", o = "-o", opts = options, dashes = "--", target = dir;
  char* argv[] = {prog.data(), o.data(), opts.data(), dashes.data(), target.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, source, kHelperEnd);
  posix_spawn_file_actions_addclosefrom_np(&files, kHelperEnd + 1);
  // The helper starts with no signal blocked, whatever the calling thread holds.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &files, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // Without privilege a FUSE mount needs this helper, of the fuse3 package.
  if (rc != 0) {
    Status failed = status_from_errno(rc, "start fusermount3");
    return Status(
        failed.code(),
        failed.message() + " (an unprivileged mount runs fusermount3, of the fuse3 package: is it installed?)");
  }
  theirs.close();
  moved.close();
  (void)fault_point("fuse.helper_started");
  const int device = receive_device(ours.native());
  if (device < 0) {
    // The helper said why on standard error; its end closed without a device.
    ours.close();
    const int code = wait_for_child_exit(pid);
    return Status::Error("fusermount3 did not mount " + dir + " (exit status " + std::to_string(code) + ")");
  }
  return HelperMount{device, std::move(ours), pid};
}

void end_helper_mount(HelperMount& mount) {
  mount.watched.close();
  if (mount.helper > 0) (void)wait_for_child_exit(mount.helper);
  mount.helper = -1;
}

void abandon_helper_mount(const std::string& dir, HelperMount& mount) {
  (void)detach_mount(dir);
  if (mount.device >= 0) ::close(mount.device);
  mount.device = -1;
  end_helper_mount(mount);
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
  if (wait_for_child_exit(pid) == 0) return Status::Ok();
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
