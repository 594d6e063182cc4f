#include "quillmar/platform/opener.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"
#include "quillmar/platform/process.h"

extern char** environ;

namespace quillmar::os {
namespace {

std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawns argv[0] found on PATH; waits for it when `wait` (returns its exit status), else
// answers its process id. With `own_session` the child leads a new session, so it outlives
// our exit and terminal.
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
  // The child gets standard input, output and error only. A descriptor some library left
  // inheritable (the drive helper's socket) would otherwise live on in a viewer that outlives
  // the run, and the drive with it.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return status_from_errno(rc, "start " + args[0]);
  return wait ? wait_for_child_exit(pid) : pid;
}

// Reaps `pid` in the background so that no zombie is left.
void reap_in_background(pid_t pid) {
  std::thread([pid] { (void)wait_for_child_exit(pid); }).detach();
}

// What xdg-open's exit status says (its manual's list); Ok for 0.
Status opener_answer(int code) {
  const char* why = nullptr;
  switch (code) {
    case 0:
      return Status::Ok();
    case 1:
      why = "error in command line syntax";
      break;
    case 2:
      why = "one of the files passed on the command line did not exist";
      break;
    case 3:
      why = "no program to open it was found";
      break;
    case 4:
      why = "the action failed";
      break;
    default:
      why = code < 0 ? "it did not exit" : "unknown failure";
      break;
  }
  return Status::Error("xdg-open failed (exit code " + std::to_string(code) + "): " + why);
}

// The exit status of a child as a worker thread reaps it, for a waiter with a deadline.
struct ChildAnswer {
  TimedCondition ended;
  std::optional<int> code GUARDED_BY(ended.mutex());
};

std::string file_uri(const std::string& path) { return "file://" + percent_encode(path, "/"); }

}  // namespace

Status open_with_default_for(const std::string& target, std::chrono::milliseconds answer_wait) {
  auto pid = spawn({"xdg-open", target}, false);
  if (!pid.ok()) return pid.status();
  if (answer_wait.count() <= 0) {
    reap_in_background(*pid);
    return Status::Ok();
  }
  // The worker owns its share of the answer: a waiter whose deadline passed leaves it behind.
  auto answer = std::make_shared<ChildAnswer>();
  std::thread([pid = *pid, answer] {
    const int code = wait_for_child_exit(pid);
    MutexLock l(answer->ended.mutex());
    answer->code = code;
    answer->ended.notify_all();
  }).detach();
  const std::int64_t deadline =
      clock().mono_nanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(answer_wait).count();
  MutexLock l(answer->ended.mutex());
  const bool answered =
      answer->ended.wait_until(l, deadline, [&]() REQUIRES(answer->ended.mutex()) { return answer->code.has_value(); });
  // Still running: it waits for the program it handed the file to, which has it.
  if (!answered) return Status::Ok();
  return opener_answer(*answer->code);
}

Status open_with_default(const std::string& target) { return open_with_default_for(target, kOpenAnswerWait); }

Status reveal_in_file_manager(const std::string& path) {
  auto r = spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                  "array:string:" + file_uri(path), "string:"},
                 true);
  if (r.ok() && *r == 0) return Status::Ok();
  return open_with_default(parent_of(path));
}

Status start_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, false, true);
  if (!pid.ok()) return pid.status();
  reap_in_background(*pid);
  return Status::Ok();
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
