#include "quillmar/shell/termination.h"

#include <fmt/core.h>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/process.h"

namespace quillmar::shell {

namespace {
constexpr const char* kMain = "main";
constexpr int kLookMs = 50;  // how often the window is looked for while the page closes it
}  // namespace

void end_on_termination(Host& host, const TerminationSteps& steps) {
  const int sig = os::wait_termination_signal();
  const auto ended = [&] { return steps.ended && steps.ended(); };
  if (ended()) return;
  fmt::print(stderr, "[run] signal {}: closing the main window as its close button does\n", sig);
  if (host.has_window(kMain) && steps.request_close) host.run_on_main(steps.request_close);
  const std::int64_t deadline = os::clock().mono_millis() + steps.budget_ms;
  // Each way out says why, so that a log never blames the page for a wait it was not given.
  for (;;) {
    if (!host.has_window(kMain) || ended()) break;
    if (steps.unattended && steps.unattended()) {
      fmt::print(stderr, "[run] the main window's page went away before it closed; ending without it\n");
      break;
    }
    if (os::clock().mono_millis() >= deadline) {
      fmt::print(stderr, "[run] the main window did not close in time; ending without it\n");
      break;
    }
    // Woken by a signal: the run's own end (it sets `ended` first), or a second termination.
    if (os::wait_termination_signal_for(kLookMs) != 0) {
      if (!ended()) fmt::print(stderr, "[run] a second signal: ending without waiting for the main window\n");
      break;
    }
  }
  steps.end();
}

}  // namespace quillmar::shell
