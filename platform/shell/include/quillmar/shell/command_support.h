#pragma once
// What the asynchronous commands share: a step handed to the runtime's blocking pool while
// the command's task waits, the answer of a step that ends by an exception, and the reply
// made of a step's result; a step taken outside a command (a window hook, a helper several
// commands share) runs on the runtime alone. The variant that runs the step on a notebook's
// database connection is db/command_support.h, built on this one.
// Thread safety: call from a command task; the step runs on the blocking pool and may refer
// to the caller's locals, since the wait is synchronous.
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillmar/platform/faults.h"
#include "quillmar/records/record.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/command.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::shell {

// How a command answers a blocking step that ended by an exception (a crashed or cancelled
// task). The answer is an Error: `text` followed by the exception's description, or `text`
// alone when `describe` is false.
struct StepFailure {
  std::string_view text;
  bool describe = true;
  // When set, a fault point reached on the blocking thread before the step: a test arms it
  // to make the step fail as such a task would.
  std::string_view fault = {};
  // When set, each such failure also leaves the line "[<command>] blocking step failed:
  // <description>" on standard error (no argument value appears in it).
  bool logged = false;
};

// The answer most commands give a step that ended by an exception: "blocking task failed:
// <what>".
inline constexpr StepFailure kBlockingTaskFailed{"blocking task failed: "};

// The answer of `failure` for a step that ended with `what`, never logged.
Status step_failure_answer(const StepFailure& failure, const std::string& what);
// The same for a step of `inv`'s command; logs it when the failure asks for that.
Status step_failure_answer(const Invocation& inv, const StepFailure& failure, const std::string& what);

namespace detail {
// `step()` on `rt`'s blocking pool behind the failure's fault point; `on_failure(what)`
// answers an exception.
template <class Step, class OnFailure>
std::invoke_result_t<Step> blocking_step(Runtime& rt, std::string_view fault, OnFailure&& on_failure, Step& step) {
  return rt.blocking_job(std::forward<OnFailure>(on_failure), [&]() -> std::invoke_result_t<Step> {
    if (!fault.empty()) {
      if (Status injected = os::fault_point(fault); !injected.ok()) throw std::runtime_error(injected.message());
    }
    return step();
  });
}
}  // namespace detail

// Runs `step()` (returning Status or Result<T>) on the blocking pool and answers its result,
// or the failure's answer when it ends by an exception.
template <class Step>
std::invoke_result_t<Step> run_blocking_step(Invocation& inv, const StepFailure& failure, Step&& step) {
  return detail::blocking_step(
      inv.app().runtime(), failure.fault,
      [&](const std::string& what) { return step_failure_answer(inv, failure, what); }, step);
}
// The same for a step taken where no command's invocation is at hand (a window hook, a
// helper shared by several commands): the failure is answered but never logged, having no
// command to name.
template <class Step>
std::invoke_result_t<Step> run_blocking_step(Runtime& rt, const StepFailure& failure, Step&& step) {
  return detail::blocking_step(
      rt, failure.fault, [&](const std::string& what) { return step_failure_answer(failure, what); }, step);
}

// A step's result as a reply: an error as it is, a bare Status's success as null, a value
// as its JSON text (a string is quoted: a step that already made the reply's text is
// answered as it is, without this).
inline Reply to_reply(Status s) {
  if (!s.ok()) return s;
  return null_reply();
}
template <class T>
Reply to_reply(Result<T> r) {
  if (!r.ok()) return r.take_status();
  return json::to_text(*r);
}

// run_blocking_step, its result made the command's reply.
template <class Step>
Reply blocking_reply(Invocation& inv, const StepFailure& failure, Step&& step) {
  return to_reply(run_blocking_step(inv, failure, std::forward<Step>(step)));
}

}  // namespace quillmar::shell
