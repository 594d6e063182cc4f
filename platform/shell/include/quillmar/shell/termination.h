#pragma once
// What SIGINT, SIGTERM and SIGHUP do in a host with windows: the same as the main window's close
// button. The main window is asked to close (its page saves what it holds, closes its
// sub-windows, the drive and the databases, then destroys its window), and the host ends
// once that window is gone, after a bounded wait at most, or at once at a second signal.
// The program's own end path then does the rest (unmounting the drive, checkpointing and
// closing the notebooks), as after any other end of the loop.
// Thread safety: run on a thread of its own, with the three signals blocked in every thread
// (os::block_termination_signals) before any was started.

#include <functional>

#include "quillmar/shell/host.h"

namespace quillmar::shell {

// How long a termination waits at most for the main window's page to save and close. The
// page ends its own exit steps within 40 s (EXIT_DEADLINE_MS in ui/frame/exit.ts; a unit test
// there holds the two apart), so this wait never cuts its saves short; the 10 s beyond leave
// room for the window's end on a loaded machine, and the whole stays well inside the 90 s a
// service manager gives a process before it kills it.
inline constexpr int kTerminationCloseBudgetMs = 50000;

struct TerminationSteps {
  // The main window's close as its close button asks for it; called on the event loop.
  std::function<void()> request_close;
  // Ends the host's loop; any thread.
  std::function<void()> end;
  // True once the run has ended otherwise: the wake-up that follows is no termination.
  std::function<bool()> ended;
  // True once no page is left to carry the close out (a served window whose browser tab went
  // away before it answered): the wait ends then instead of at the budget. May be empty.
  std::function<bool()> unattended;
  int budget_ms = kTerminationCloseBudgetMs;
};

// Waits for the first signal and carries out the steps; returns once the loop was told to end
// (or at once when the run had ended otherwise).
void end_on_termination(Host& host, const TerminationSteps& steps);

}  // namespace quillmar::shell
