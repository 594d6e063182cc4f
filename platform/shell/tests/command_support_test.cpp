// The answers of a command's blocking step (shell/command_support.h): a step that ends by an
// exception, by an armed fault point or by its own error, and the replies made of results,
// through the real runtime, dispatcher and headless host.
#include "quillmar/shell/command_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "quillmar/platform/faults.h"
#include "quillmar/testsupport/command_host.h"

namespace quillmar::shell {
namespace {

constexpr std::string_view kFault = "shell_test.step";
constexpr StepFailure kDescribed{.text = "step failed: ", .fault = kFault};
constexpr StepFailure kFixed{.text = "fixed_code", .describe = false};
constexpr StepFailure kLogged{.text = "logged: ", .logged = true};

void register_steps(CommandTable& table) {
  auto throws = []() -> Result<int> { throw std::runtime_error("boom"); };
  table.add_async("throws", [=](Invocation& inv) { return blocking_reply(inv, kDescribed, throws); });
  table.add_async("throws_fixed", [=](Invocation& inv) { return blocking_reply(inv, kFixed, throws); });
  table.add_async("throws_logged", [=](Invocation& inv) { return blocking_reply(inv, kLogged, throws); });
  table.add_async("own_error", [](Invocation& inv) {
    return blocking_reply(inv, kDescribed, []() -> Result<int> { return Status::Error("notes_db_preserving"); });
  });
  table.add_async("status_ok",
                  [](Invocation& inv) { return blocking_reply(inv, kDescribed, [] { return Status::Ok(); }); });
  table.add_async("number", [](Invocation& inv) {
    return blocking_reply(inv, kDescribed, []() -> Result<std::uint64_t> { return 42; });
  });
  table.add_async("text", [](Invocation& inv) {
    return blocking_reply(inv, kDescribed, []() -> Result<std::string> { return std::string("a\"b"); });
  });
  table.add_async("none", [](Invocation& inv) {
    return blocking_reply(inv, kDescribed, []() -> Result<std::optional<std::int64_t>> { return std::nullopt; });
  });
  table.add_async("value", [](Invocation& inv) -> Reply {
    QM_ASSIGN_OR_RETURN(int v, run_blocking_step(inv, kFixed, []() -> Result<int> { return 7; }));
    return std::to_string(v * 2);
  });
}

struct Fixture {
  quillmar::testing::CommandHost host{[](StateRegistry&) {}, register_steps};
  std::string call(const std::string& name) { return host.call(name, Json::object()); }
};

TEST(CommandSupport, StepAnswersAndReplies) {
  Fixture f;
  struct Case {
    const char* command;
    const char* expected;
  } cases[] = {
      {"throws", "err:step failed: boom"},
      {"throws_fixed", "err:fixed_code"},
      // The step's own error is its answer, never prefixed.
      {"own_error", "err:notes_db_preserving"},
      {"status_ok", "null"},
      {"number", "42"},
      {"text", "\"a\\\"b\""},
      {"none", "null"},
      {"value", "14"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.command), c.expected) << c.command;
}

TEST(CommandSupport, ArmedFaultFailsTheStepAsAThrowWould) {
  Fixture f;
  os::arm_fault(kFault, os::FaultAction::kFail);
  EXPECT_EQ(f.call("status_ok"), "err:step failed: injected fault at shell_test.step");
  // A step whose failure names no fault point is not stopped by an armed one.
  EXPECT_EQ(f.call("value"), "14");
  os::disarm_all_faults();
  EXPECT_EQ(f.call("status_ok"), "null");
}

TEST(CommandSupport, LoggedFailureNamesTheCommand) {
  Fixture f;
  ::testing::internal::CaptureStderr();
  std::string reply = f.call("throws_logged");
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, "err:logged: boom");
  EXPECT_NE(logged.find("[throws_logged] blocking step failed: boom\n"), std::string::npos) << logged;
  ::testing::internal::CaptureStderr();
  (void)f.call("throws");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("blocking step failed"), std::string::npos);
}

// The runtime's own form, for steps taken outside a command: the same answers, its fault
// point honoured, and a failure never logged even when it asks to be.
TEST(CommandSupport, StepOnTheRuntimeAnswersAsACommandsStepWould) {
  Runtime rt{1, 2};
  auto throws = []() -> Status { throw std::runtime_error("boom"); };
  auto throws_other = []() -> Result<int> { throw 3; };
  EXPECT_EQ(run_blocking_step(rt, kBlockingTaskFailed, throws).message(), "blocking task failed: boom");
  EXPECT_EQ(run_blocking_step(rt, kFixed, throws).message(), "fixed_code");
  EXPECT_EQ(run_blocking_step(rt, kDescribed, throws_other).status().message(), "step failed: unknown failure");
  Result<int> seven = run_blocking_step(rt, kDescribed, []() -> Result<int> { return 7; });
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(*seven, 7);

  os::arm_fault(kFault, os::FaultAction::kFail);
  EXPECT_EQ(run_blocking_step(rt, kDescribed, [] { return Status::Ok(); }).message(),
            "step failed: injected fault at shell_test.step");
  os::disarm_all_faults();

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_blocking_step(rt, kLogged, throws).message(), "logged: boom");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quillmar::shell
