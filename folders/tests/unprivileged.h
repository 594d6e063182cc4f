#pragma once
// Folders that cannot be read, for the tests: the permission bits are cleared for the
// test's length, and the code under test runs where they are enforced (in a child process
// that has given up root when the tests run as root).
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillmar::folders {

namespace fs = std::filesystem;

// Runs `fn` where folder permissions are enforced: here when not root, else in a child
// process that has given up root; the child's text comes back.
inline std::string where_permissions_hold(const fs::path& tree, const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  for (fs::path p = tree; p != p.parent_path(); p = p.parent_path()) {
    if (p == fs::temp_directory_path()) break;
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string out = fn();
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::write(pipe_fds[1], out.data() + off, out.size() - off);
      if (n <= 0) ::_exit(3);
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

// Makes folders unreadable for the test's length.
struct Unreadable {
  std::vector<fs::path> dirs;
  explicit Unreadable(std::vector<fs::path> d) : dirs(std::move(d)) {
    for (const auto& p : dirs) fs::permissions(p, fs::perms::none);
  }
  ~Unreadable() {
    for (const auto& p : dirs) fs::permissions(p, fs::perms::owner_all);
  }
};

}  // namespace quillmar::folders
