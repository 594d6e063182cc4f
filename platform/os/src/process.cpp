/*
 * Wraps process-wide settings, termination signals, child reaping and threads with a chosen stack
 * size. The signal calls have an order: block_termination_signals comes first, in the main thread
 * before others start, because new threads inherit the mask and the waits need the signals
 * blocked.
 */
#include "quillmar/platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>

#include "quillmar/platform/os_error.h"

namespace quillmar::os {

Status forbid_core_dumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return status_from_errno(errno, "prctl");
  return Status::Ok();
}

namespace {
sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_termination_signal() {
  const sigset_t set = termination_set();
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

int wait_termination_signal_for(int ms) {
  const sigset_t set = termination_set();
  struct timespec wait {};
  wait.tv_sec = ms / 1000;
  // For 1500 ms, tv_sec is 1 and this is 500000000, within the range below one second that the
  // call demands.
  wait.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  for (;;) {
    const int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) return sig;
    // A timeout ends here with 0, which is no signal's number.
    if (errno != EINTR) return 0;
  }
}

void signal_termination_to(std::thread& t) { pthread_kill(t.native_handle(), SIGTERM); }

int wait_for_child_exit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status and gives -1, the same as a failed wait.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  // pthread_create returns its error instead of setting errno.
  if (rc != 0) return status_from_errno(rc, "thread");
  // The thread holds only a pointer to fn, so joining before returning keeps the caller's function
  // alive while it runs.
  pthread_join(thread, nullptr);
  return Status::Ok();
}

}  // namespace quillmar::os
