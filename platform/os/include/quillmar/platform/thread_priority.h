#pragma once
// Background mode of the calling thread: the lowest CPU priority (nice 19) and the idle
// I/O class, for work that must not slow what the user is waiting for. Both apply to the
// calling thread alone. An unprivileged thread may not raise its CPU priority again, so
// ending the mode restores what the system allows; a thread that needs its old priority
// back should not be reused for other work.
// Thread safety: each call acts on the calling thread only.

namespace quillmar::os {

class BackgroundMode final {
 public:
  // Enters background mode; active() tells whether the system took it.
  BackgroundMode();
  // Leaves it when it was entered, dropping a refusal silently.
  ~BackgroundMode();
  BackgroundMode(const BackgroundMode&) = delete;
  BackgroundMode& operator=(const BackgroundMode&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  int old_nice_ = 0;
  int old_io_ = 0;
};

// The calling thread's nice value and raw I/O priority, for checks.
int current_thread_nice();
int current_thread_io_priority();

}  // namespace quillmar::os
