// The pool run of a batch job with real threads, the real runtime and the real fault
// points.
#include "quillmar/batch/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmar/batch/commands.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/testsupport/command_host.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::batch {
namespace {

// The first text is a template: the first pair of braces takes the number of failed items and the
// second takes their lines, each made of label, colon and error.
const PoolTexts kTexts{"{}件のリソース鍵付け替えに失敗:\n{}", "mutex poisoned: batch_rekey errors",
                       "batch_rekey parallel task panicked"};

// The digits start at index 7, right after `/v/item`. A test below reads the number back from
// there, so the prefix must keep its length.
std::vector<std::string> names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("/v/item" + std::to_string(i));
  return out;
}
// The label function for the pool: an item appears under its own text in the failure lines.
const std::string& self(const std::string& s) { return s; }

// Every count sent into a closed channel, in arrival order.
std::vector<std::uint64_t> drain(ProgressReceiver& rx) {
  std::vector<std::uint64_t> out;
  // The deadline is as far off as it can be, so the loop ends only when the channel reports that
  // it is closed. The sender must be closed before this is called, or the test would hang.
  for (std::uint64_t n = 0; rx.receive_until(INT64_MAX, n) == ProgressReceiver::Got::kCount;) out.push_back(n);
  return out;
}

// Armed faults outlive a test body, so they are cleared after each test, including one that
// failed. The cancel flag is a member and starts false each time, because the framework builds a
// new fixture per test.
struct PoolTest : ::testing::Test {
  void TearDown() override { os::disarm_all_faults(); }
  std::atomic<bool> cancel{false};
};

// Proves two things at once: exactly two items are ever active together, and all 40 are visited
// once each.
TEST_F(PoolTest, TwoThreadsVisitEveryItemOnce) {
  const auto items = names(40);
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, most = 0;
  std::vector<int> visits(items.size());
  auto ch = progress_channel();
  Status s = run_pool(
      items,
      [&](const std::string& item) {
        std::unique_lock l(mu);
        ++visits[static_cast<std::size_t>(std::stoi(item.substr(7)))];
        most = std::max(most, ++active);
        cv.notify_all();
        // The first items wait for a partner, so both threads are seen working at once.
        cv.wait_for(l, quillmar::testing::scaled(std::chrono::seconds(20)), [&] { return most >= 2; });
        --active;
        return Status::Ok();
      },
      self, &cancel, ch.sender, kTexts);
  ch.sender.close();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(visits, std::vector<int>(items.size(), 1));
  auto counts = drain(ch.receiver);
  // Two threads may send their counts out of order. Once sorted they must be 1 to 40 with no gap
  // and no repeat.
  std::sort(counts.begin(), counts.end());
  std::vector<std::uint64_t> want(items.size());
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(counts, want);
}

// A failing item neither stops the run nor goes missing from the progress: three counts arrive for
// three items, one of them failed.
TEST_F(PoolTest, FailuresAreCountedAndGathered) {
  const auto items = names(3);
  auto ch = progress_channel();
  Status s = run_pool(
      items, [](const std::string& item) { return item == "/v/item1" ? Status::Error("bad key") : Status::Ok(); }, self,
      &cancel, ch.sender, kTexts);
  ch.sender.close();
  EXPECT_EQ(s.message(), "1件のリソース鍵付け替えに失敗:\n/v/item1: bad key");
  EXPECT_EQ(drain(ch.receiver).size(), 3u);
}

// The item's own work returns Ok, so the error in the answer can only come from the fault point.
// The injected errno becomes its system text under the item's label.
TEST_F(PoolTest, AnInjectedFailureWithAnErrnoActsOnTheChosenPassages) {
  const auto items = names(1);
  os::arm_fault_errno(kItemFaultPoint, EACCES, 1, 0);
  auto ch = progress_channel();
  Status s = run_pool(
      items, [](const std::string&) { return Status::Ok(); }, self, &cancel, ch.sender, kTexts);
  EXPECT_EQ(s.message(), "1件のリソース鍵付け替えに失敗:\n/v/item0: " + os::error_text(EACCES));
}

// All six items have run and failed, yet the answer is the cancellation and not the list of
// failures: the flag is read once more after the last item.
TEST_F(PoolTest, ACancelAfterTheLastItemStillCancels) {
  const auto items = names(6);
  std::atomic<int> done{0};
  auto ch = progress_channel();
  Status s = run_pool(
      items,
      [&](const std::string&) {
        // The counter is atomic and each increment yields a different value, so exactly one call
        // sees 6 even with two threads.
        if (++done == 6) cancel = true;
        return Status::Error("lost");
      },
      self, &cancel, ch.sender, kTexts);
  EXPECT_EQ(s.message(), "CANCELLED");
  EXPECT_EQ(done, 6);
}

// With the flag set beforehand the items are skipped without being counted, so no progress is
// sent.
TEST_F(PoolTest, ASetFlagSkipsEveryItem) {
  cancel = true;
  int ran = 0;
  auto ch = progress_channel();
  Status s = run_pool(
      names(4), [&](const std::string&) { return ++ran, Status::Ok(); }, self, &cancel, ch.sender, kTexts);
  ch.sender.close();
  EXPECT_EQ(s.message(), "CANCELLED");
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(drain(ch.receiver).empty());
}

// When the threads cannot be made, the answer has a text of its own with the errno's message, and
// neither items nor progress follow.
TEST_F(PoolTest, APoolThatCannotBeBuiltRunsNothing) {
  os::arm_fault_errno("batch.pool_build", EAGAIN, 1);
  int ran = 0;
  auto ch = progress_channel();
  Status s = run_pool(
      names(4), [&](const std::string&) { return ++ran, Status::Ok(); }, self, &cancel, ch.sender, kTexts);
  ch.sender.close();
  EXPECT_EQ(s.message(), "スレッドプール作成エラー: " + os::error_text(EAGAIN));
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(drain(ch.receiver).empty());
}

TEST_F(PoolTest, AFailingFirstStepRunsNoItem) {
  int ran = 0;
  PoolSteps steps;
  steps.before_items = [] { return Status::InvalidArgument("invalid_master_key_format"); };
  // Shares the counter with the items, so the zero checked below shows that the tail step was
  // skipped as well.
  steps.after_items = [&] { ++ran; };
  auto ch = progress_channel();
  Status s = run_pool(
      names(4), [&](const std::string&) { return ++ran, Status::Ok(); }, self, &cancel, ch.sender, kTexts, steps);
  ch.sender.close();
  EXPECT_EQ(s.message(), "invalid_master_key_format");
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(drain(ch.receiver).empty());
}

// The tail runs even though an item failed, and a cancel set inside it still wins over that
// failure.
TEST_F(PoolTest, ACancelDuringTheSerialTailCancelsTheRun) {
  // The tail runs after every item and before the flag is read, as thumbnails do.
  std::vector<std::string> order;
  PoolSteps steps;
  steps.after_items = [&] {
    order.push_back("tail");
    cancel = true;
  };
  auto ch = progress_channel();
  Status s = run_pool(
      names(3), [](const std::string& item) { return item == "/v/item1" ? Status::Error("bad") : Status::Ok(); }, self,
      &cancel, ch.sender, kTexts, steps);
  EXPECT_EQ(s.message(), "CANCELLED");
  EXPECT_EQ(order, std::vector<std::string>{"tail"});
}

// Events arrive from a runtime thread, hence the lock. The returned function holds a pointer to
// this object, so the recorder must live until the progress task has ended.
struct Recorder {
  EmitFn fn() {
    return [this](const std::string&, const std::string& payload) {
      std::lock_guard l(mu);
      payloads.push_back(payload);
    };
  }
  std::mutex mu;
  std::vector<std::string> payloads;
};

// A whole job as a command runs it: the progress task first, then the blocking body that
// owns the sender and runs the pool.
struct Job {
  Status run(std::size_t n, std::function<Status(const std::string&)> work) {
    auto ch = progress_channel();
    task = progress_throttle_task(rt, rec.fn(), "batch_rekey_progress", std::move(ch.receiver), n);
    // The task is handed over so that the job's answer waits for it. The lambda is mutable because
    // it moves the sender out of its own capture.
    return run_job_body(rt, shell::kBlockingFailedBatch, {&task}, [&, sender = std::move(ch.sender)]() mutable {
      // A local sender is destroyed when the body returns or unwinds. That closes the channel and
      // lets the progress task finish; left in the capture, it would keep the channel open for as
      // long as the lambda exists.
      ProgressSender mine = std::move(sender);
      return run_pool(names(n), work, self, &cancel, mine, kTexts);
    });
  }
  shell::Runtime rt{2, 4};
  Recorder rec;
  ProgressTask task;
  std::atomic<bool> cancel{false};
};

// The events are read right after `run` returns, with no wait in between, so the last one must
// already have been recorded. A single item also gives a single event: the closing one does not
// repeat 1 of 1.
TEST_F(PoolTest, TheAnswerFollowsTheLastProgressEvent) {
  Job job;
  EXPECT_TRUE(job.run(1, [](const std::string&) { return Status::Ok(); }).ok());
  std::lock_guard l(job.rec.mu);
  EXPECT_EQ(job.rec.payloads, std::vector<std::string>{"{\"completed\":1,\"total\":1}"});
}

// An exception in a pool thread is carried to the blocking body and becomes the job's error, its
// own text following the prefix of the failed task.
TEST_F(PoolTest, AThrowingItemFailsTheBlockingTask) {
  Job job;
  Status s = job.run(3, [](const std::string& item) -> Status {
    if (item == "/v/item0") throw std::runtime_error("item exploded");
    return Status::Ok();
  });
  EXPECT_EQ(s.message(), "spawn_blocking エラー: item exploded");
  job.task.wait();  // the unwinding closed the channel, so the task ends by itself
}

// Asking twice is the same as asking once. The flag stays set after the command has answered, and
// only `clear_cancel` takes it back here.
TEST(CancelCommand, SetsTheSharedFlagAndAnswersNull) {
  testing::CommandHost host([](shell::StateRegistry& s) { s.manage(std::make_shared<BatchCancelState>()); },
                            register_batch_commands);
  EXPECT_EQ(host.call("cancel_batch_encrypt", Json::object()), "null");
  EXPECT_EQ(host.call("cancel_batch_encrypt", Json::object()), "null");
  BatchCancelState& state = host.states.get<BatchCancelState>();
  EXPECT_TRUE(state.cancel.load());
  clear_cancel(state);
  EXPECT_FALSE(state.cancel.load());
}

}  // namespace
}  // namespace quillmar::batch
