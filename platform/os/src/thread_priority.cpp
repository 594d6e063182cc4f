/*
 * Lowers the calling thread's CPU and I/O priority while a BackgroundMode object lives and puts
 * the earlier values back when it ends. Constructor and destructor each look up the current
 * thread, so the object has to end on the thread that made it.
 */
#include "quillmar/platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quillmar::os {

namespace {

// From linux/ioprio.h, which not every libc exposes.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

id_t this_thread() { return static_cast<id_t>(syscall(SYS_gettid)); }

int get_io(id_t tid) { return static_cast<int>(syscall(SYS_ioprio_get, kIoprioWhoProcess, static_cast<int>(tid))); }
bool set_io(id_t tid, int value) {
  return syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid), value) == 0;
}

}  // namespace

int current_thread_nice() {
  // A nice value of -1 is legal and also getpriority's failure result; with errno cleared first, a
  // caller can tell them apart.
  errno = 0;
  return getpriority(PRIO_PROCESS, this_thread());
}

int current_thread_io_priority() { return get_io(this_thread()); }

BackgroundMode::BackgroundMode() {
  const id_t tid = this_thread();
  old_nice_ = current_thread_nice();
  old_io_ = get_io(tid);
  // On Linux a thread id names that thread alone for both calls.
  const bool cpu = setpriority(PRIO_PROCESS, tid, 19) == 0;
  const bool io = set_io(tid, kIoprioClassIdle << kIoprioClassShift);
  // One successful change is enough for the destructor to restore.
  active_ = cpu || io;
}

BackgroundMode::~BackgroundMode() {
  if (!active_) return;
  const id_t tid = this_thread();
  if (old_io_ >= 0) (void)set_io(tid, old_io_);
  (void)setpriority(PRIO_PROCESS, tid, old_nice_);
}

}  // namespace quillmar::os
