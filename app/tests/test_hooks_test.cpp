// The headless clock and fault hooks, on the real program with a real plain notebook: the
// snapshot command names its file from the process clock and passes two fault points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "quillmar/testsupport/headless.h"
#include "quillmar/testsupport/temp_dir.h"

namespace quillmar::app {
namespace {

using quillmar::testing::HeadlessProgram;
using quillmar::testing::TempDir;
using ::testing::HasSubstr;

// The directories are declared before the program, so they exist when it starts and are removed
// only after the HeadlessProgram object is gone.
struct Program {
  explicit Program(std::vector<std::string> env = {"QUILLMAR_MANUAL_CLOCK=1700000000000"})
      : program(QUILLMAR_BINARY, data.str(), "", env) {
    quillmar::testing::write_file(nb / ".notebookinfo", "{}");
    // Opening the notebook uses id 1, so a test's first request carries id 2, which the tests with
    // literal replies rely on. EXPECT is used since ASSERT cannot return from a constructor.
    EXPECT_EQ(call("notes_db_open", ",\"allowCreate\":true"), "{\"id\":1,\"ok\":null}\n");
  }
  std::string request(const std::string& cmd, const std::string& more = "") {
    // `more` is pasted in after the path as raw JSON, so it must bring its own leading comma.
    return "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"" + cmd + "\",\"args\":{\"notebookPath\":\"" + nb.str() +
           "\"" + more + "}}";
  }
  std::string call(const std::string& cmd, const std::string& more = "") { return program.call(request(cmd, more)); }
  // The reply to a snapshot, its file name alone when it has one.
  std::string snapshot() {
    std::string reply = call("notes_db_snapshot_create");
    const auto at = reply.find("\"fileName\":\"");
    // A reply without a file name comes back whole, so tests can match its error text.
    if (at == std::string::npos) return reply;
    // 12 is the length of the searched text, quotes and colon included; the name runs from there
    // to the next quote.
    return reply.substr(at + 12, reply.find('"', at + 12) - at - 12);
  }
  // An accepted hook answers nothing, so waiting for a reply would hang. A refused one does
  // answer, and its line would be taken for the next call's reply; tests expecting a refusal use
  // program.call.
  void hook(const std::string& line) { program.send(line); }

  TempDir data, nb;
  HeadlessProgram program;
  int id = 0;
};

TEST(TestHooks, SnapshotNamesFollowTheManualClock) {
  Program p;
  // 1700000000000 ms is 2023-11-14 22:13:20 UTC, and the advance of 3600000 ms below moves the
  // name on by one hour.
  EXPECT_THAT(p.snapshot(), HasSubstr("20231114T221320"));
  p.hook(R"({"hook":"clock","advance_ms":3600000})");
  EXPECT_THAT(p.snapshot(), HasSubstr("20231114T231320"));
  p.hook(R"({"hook":"clock","set_wall_ms":1800000000000})");
  EXPECT_THAT(p.snapshot(), HasSubstr("20270115T080000"));
  // A refused hook answers at once; a good one answers nothing.
  EXPECT_EQ(p.program.call(R"({"hook":"clock","advance_ms":-5})"),
            "{\"id\":null,\"err\":\"headless: \\\"advance_ms\\\" must be a number of milliseconds\"}\n");
  EXPECT_EQ(p.program.finish(), 0);
}

TEST(TestHooks, WithoutTheVariableTheClockHookIsRefused) {
  // The empty list must be passed explicitly, since the default argument sets the variable.
  Program p(std::vector<std::string>{});
  EXPECT_EQ(p.program.call(R"({"hook":"clock","advance_ms":1})"),
            "{\"id\":null,\"err\":\"headless: no manual clock\"}\n");
  EXPECT_EQ(p.program.finish(), 0);
}

TEST(TestHooks, AFailWithAnErrnoActsOnTheCountedPassages) {
  Program p;
  // Fails with errno 28 from the second passage on, and once only.
  p.hook(R"({"hook":"fault","set":"snapshot.after_copy=fail:28@2*1"})");
  EXPECT_THAT(p.snapshot(), HasSubstr("20231114T221320"));  // the first passage goes through
  p.hook(R"({"hook":"clock","advance_ms":1000})");
  EXPECT_THAT(p.snapshot(), HasSubstr("No space left on device (os error 28)"));
  p.hook(R"({"hook":"clock","advance_ms":1000})");
  // The clock has moved twice by 1000 ms, hence second 22 and not 21.
  EXPECT_THAT(p.snapshot(), HasSubstr("20231114T221322"));  // *1: only one acted
  EXPECT_EQ(p.program.call(R"({"hook":"fault","set":"snapshot.after_copy=melt"})"),
            "{\"id\":null,\"err\":\"headless: fault item \\\"snapshot.after_copy=melt\\\": unknown action\"}\n");
}

TEST(TestHooks, AHeldPassageGoesOnWhenReleased) {
  Program p;
  p.hook(R"({"hook":"fault","set":"snapshot.after_copy=hold*1"})");
  // Sent without waiting, because the next line is the held event and not the reply.
  p.program.send(p.request("notes_db_snapshot_create"));
  // Reading the event first makes sure the passage is really held before the release is sent.
  EXPECT_EQ(p.program.next_line(), "{\"event\":\"fault-held\",\"window\":\"*\",\"payload\":\"snapshot.after_copy\"}\n");
  p.hook(R"({"hook":"fault","release":"snapshot.after_copy"})");
  EXPECT_THAT(p.program.next_line(), HasSubstr("20231114T221320"));
}

TEST(TestHooks, AThrowEndsTheBlockingTask) {
  Program p;
  // No count is given, so the fault would act on later passages too; it is switched off before the
  // next snapshot.
  p.hook(R"({"hook":"fault","set":"snapshot.after_copy=throw"})");
  EXPECT_EQ(p.call("notes_db_snapshot_create"),
            "{\"id\":2,\"err\":\"blocking task failed: injected fault at snapshot.after_copy\"}\n");
  p.hook(R"({"hook":"fault","set":"snapshot.after_copy=off"})");
  p.hook(R"({"hook":"clock","advance_ms":1000})");  // the failed one's temporaries hold its second
  // The program outlives the exception: it ended one task, and the same process takes the next
  // snapshot.
  EXPECT_THAT(p.snapshot(), HasSubstr("20231114T221321"));
}

}  // namespace
}  // namespace quillmar::app
