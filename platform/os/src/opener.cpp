#include "quillmar/platform/opener.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"

extern char** environ;

namespace quillmar::os {
namespace {

std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawns argv[0] found on PATH; waits for it when `wait` (returns its exit status). With
// `own_session` the child leads a new session, so it outlives our exit and terminal.
Result<int> spawn(const std::vector<std::string>& args, bool wait, bool own_session = false) {
  if (args.empty()) return Status::InvalidArgument("no program to start");
  std::vector<char*> argv = argv_of(args);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked: the program may hold SIGINT and SIGTERM for
  // its one waiting thread (block_termination_signals), which a started program must not inherit.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | (own_session ? POSIX_SPAWN_SETSID : 0)));
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return status_from_errno(rc, "start " + args[0]);
  if (!wait) {
    // Reap it in the background so that no zombie is left.
    std::thread([pid] {
      int st = 0;
      waitpid(pid, &st, 0);
    }).detach();
    return 0;
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string file_uri(const std::string& path) { return "file://" + percent_encode(path, "/"); }

}  // namespace

Status open_with_default(const std::string& target) {
  auto r = spawn({"xdg-open", target}, false);
  return r.ok() ? Status::Ok() : r.status();
}

Status reveal_in_file_manager(const std::string& path) {
  auto r = spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                  "array:string:" + file_uri(path), "string:"},
                 true);
  if (r.ok() && *r == 0) return Status::Ok();
  return open_with_default(parent_of(path));
}

Status start_detached(const std::vector<std::string>& argv) {
  auto r = spawn(argv, false, true);
  return r.ok() ? Status::Ok() : r.status();
}

Result<int> run_and_wait(const std::vector<std::string>& argv) { return spawn(argv, true); }

Status replace_process(const std::vector<std::string>& args) {
  if (args.empty()) return Status::InvalidArgument("no program to start");
  std::vector<char*> argv = argv_of(args);
  // The new program starts with no signal blocked (see spawn).
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execvp(argv[0], argv.data());
  return status_from_errno(errno, "start " + args[0]);
}

}  // namespace quillmar::os
