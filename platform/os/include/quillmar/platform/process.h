#pragma once
// Process-wide protections, signals and child processes. Thread-safe; the protections are
// meant for the first lines of start-up.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <thread>

#include "quillmar/records/status.h"

namespace quillmar::os {

// Marks the process not dumpable (PR_SET_DUMPABLE 0): a crash writes no core file and
// other unprivileged processes cannot read its memory, so unlocked keys and passwords
// never reach a dump. "prctl: <error text>" when the kernel refuses.
Status forbid_core_dumps();

// Blocks SIGINT, SIGTERM and SIGHUP (the termination signals) in the calling thread and so in every thread it starts
// afterwards, so that one waiting thread alone takes them (wait_termination_signal).
void block_termination_signals();
// Waits until one of the termination signals arrives (blocked beforehand); answers its number.
int wait_termination_signal();
// The same for at most `ms` milliseconds: the signal's number, or 0 when none came.
int wait_termination_signal_for(int ms);
// Sends SIGTERM to thread `t` of this process: ends its wait_termination_signal.
void signal_termination_to(std::thread& t);

// Waits for child `pid` to end, through interruptions: its exit status, or -1 when it did
// not exit (a signal ended it, or it is no child of ours).
int wait_for_child_exit(pid_t pid);

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it;
// "thread: <error text>" when the thread cannot be made.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace quillmar::os
