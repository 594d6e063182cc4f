/*
 * Turns a failed step into a command's error answer, adding the detail only when `describe` is
 * set; `logged` separately sends that detail to stderr, even if the answer omits it.
 */
#include "quillmar/shell/command_support.h"

#include <fmt/core.h>

#include <cstdio>

namespace quillmar::shell {

Status step_failure_answer(const StepFailure& failure, const std::string& what) {
  std::string answer(failure.text);
  if (failure.describe) answer += what;
  return Status::Error(std::move(answer));
}

Status step_failure_answer(const Invocation& inv, const StepFailure& failure, const std::string& what) {
  if (failure.logged) fmt::print(stderr, "[{}] blocking step failed: {}\n", inv.command(), what);
  return step_failure_answer(failure, what);
}

}  // namespace quillmar::shell
