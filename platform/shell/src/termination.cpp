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
  if (steps.ended && steps.ended()) return;
  fmt::print(stderr, "[run] signal {}: closing the main window as its close button does\n", sig);
  if (host.has_window(kMain) && steps.request_close) host.run_on_main(steps.request_close);
  const std::int64_t deadline = os::clock().mono_millis() + steps.budget_ms;
  const auto unattended = [&] { return steps.unattended && steps.unattended(); };
  while (host.has_window(kMain) && !unattended() && os::clock().mono_millis() < deadline) {
    if (os::wait_termination_signal_for(kLookMs) != 0) break;  // a second signal, or the run ended
  }
  if (host.has_window(kMain) && !(steps.ended && steps.ended())) {
    if (unattended())
      fmt::print(stderr, "[run] the main window's page went away before it closed; ending without it\n");
    else
      fmt::print(stderr, "[run] the main window did not close in time; ending without it\n");
  }
  steps.end();
}

}  // namespace quillmar::shell
