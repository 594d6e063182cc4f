// The progress throttles, driven by a manual clock: the channel throttle reads a scripted
// arrival of counts that moves the clock to each arrival (or to the timer's deadline).
#include "quillmar/batch/progress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar/platform/clock.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::batch {
namespace {

// Scripts and expectations count in milliseconds while the clock counts in nanoseconds, so a
// scripted 110 becomes 110,000,000.
constexpr std::int64_t kMs = 1'000'000;

// Installs its clock for as long as it lives and unsets it afterwards. Declare it before the
// throttle under test, so that the throttle is destroyed while the clock still exists.
struct ManualClockScope {
  ManualClockScope() { os::set_clock(&clock); }
  ~ManualClockScope() { os::set_clock(nullptr); }
  // Takes an absolute time and advances by the difference, so moving to the present reading is a
  // step of zero.
  void move_to(std::int64_t mono) { clock.advance(std::chrono::nanoseconds(mono - clock.mono_nanos())); }
  os::ManualClock clock;
};

struct Arrival {
  std::int64_t at_ms;
  std::optional<std::uint64_t> count;  // none: the channel closes
};
struct Emission {
  std::uint64_t count;
  std::int64_t at_ms;
  bool operator==(const Emission&) const = default;
};

// Runs one script to its close and returns what was emitted, stamped with the manual time. No real
// waiting takes place.
std::vector<Emission> throttle(const std::vector<Arrival>& script) {
  ManualClockScope mc;
  std::size_t next = 0;
  std::vector<Emission> out;
  throttle_counts(
      [&](std::int64_t deadline, std::uint64_t& n) {
        // An arrival exactly at the deadline still counts as in time. A later one is not consumed:
        // it stays in the script for the next call, after the timeout has been reported.
        if (next < script.size() && script[next].at_ms * kMs <= deadline) {
          const Arrival& a = script[next++];
          mc.move_to(a.at_ms * kMs);
          if (!a.count) return ProgressReceiver::Got::kClosed;
          n = *a.count;
          return ProgressReceiver::Got::kCount;
        }
        // The clock must reach the deadline before the timeout is reported, or the emission would
        // carry the time of the last arrival. With count 2 at 10 ms and the next entry at 500, the
        // timer's deadline is 110, giving {2, 110}.
        mc.move_to(deadline);
        return ProgressReceiver::Got::kTimeout;
      },
      [&](std::uint64_t n) {
        out.push_back({n, mc.clock.mono_nanos() / kMs});
      });
  return out;
}

TEST(ProgressThrottle, EmitsAtMostOncePerIntervalAndFlushes) {
  std::vector<Arrival> every_10ms;
  // Count i arrives at (i - 1) * 10 ms, so count 11 comes at 100 and count 30 at 290, the same
  // instant as the close.
  for (std::uint64_t i = 1; i <= 30; ++i) every_10ms.push_back({static_cast<std::int64_t>(i - 1) * 10, i});
  every_10ms.push_back({290, std::nullopt});
  struct Case {
    const char* name;
    std::vector<Arrival> script;
    std::vector<Emission> want;
  };
  // In the first case 1, 11 and 21 each come a full 100 ms after the previous emission. Count 30
  // is just 90 ms after the one at 200, so the close has to flush it.
  const Case cases[] = {
      {"30 counts 10 ms apart", every_10ms, {{1, 0}, {11, 100}, {21, 200}, {30, 290}}},
      {"one count", {{0, 1}, {1, std::nullopt}}, {{1, 0}}},
      {"a lone count goes out with the timer", {{0, 1}, {10, 2}, {500, std::nullopt}}, {{1, 0}, {2, 110}}},
      {"a lone count goes out at the close", {{0, 1}, {10, 2}, {50, std::nullopt}}, {{1, 0}, {2, 50}}},
      {"a later smaller count replaces the pending one",
       {{0, 1}, {10, 3}, {20, 2}, {30, std::nullopt}},
       {{1, 0}, {2, 30}}},
      {"exactly 100 ms later goes out at once", {{0, 1}, {100, 2}, {150, std::nullopt}}, {{1, 0}, {2, 100}}},
      {"no count, no event", {{0, std::nullopt}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(throttle(c.script), c.want) << c.name;
}

// Collects events as "name payload" lines. The function from fn() keeps a pointer to the recorder,
// which must therefore outlive the throttle or task using it; the lock is there because a task may
// emit from a runtime thread.
struct ProgressRecorder {
  EmitFn fn() {
    return [this](const std::string& event, const std::string& payload) {
      std::lock_guard l(mu);
      events.push_back(event + " " + payload);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::move(events);
  }
  std::mutex mu;
  std::vector<std::string> events;
};

TEST(WorkerThrottle, InclusiveIntervalAndAFinalEvent) {
  ManualClockScope mc;
  ProgressRecorder rec;
  WorkerThrottle t(rec.fn(), "migrate_v4_progress", 4);
  // Items 1 and 3 fall at 0 and exactly 100 ms and are emitted. Items 2 and 4 come 50 ms after an
  // emission and are held back, so finish() has to report the 4.
  for (std::int64_t at : {0, 50, 100, 150}) {
    mc.move_to(at * kMs);
    t.item_done();
  }
  t.finish();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"migrate_v4_progress {\"completed\":1,\"total\":4}",
                                                  "migrate_v4_progress {\"completed\":3,\"total\":4}",
                                                  "migrate_v4_progress {\"completed\":4,\"total\":4}"}));
}

TEST(WorkerThrottle, PoisonedLockDropsOnlyThatEvent) {
  ManualClockScope mc;
  ProgressRecorder rec;
  WorkerThrottle t(rec.fn(), "migrate_v4_progress", 2);
  t.last_emission().poison();
  t.item_done();
  // By 300 ms the interval has passed, so timing cannot explain a missing event for the second
  // item. Both items are still counted, and one event with the final count is expected.
  mc.move_to(300 * kMs);
  t.item_done();
  t.finish();
  EXPECT_EQ(t.completed(), 2u);
  EXPECT_EQ(rec.take(), std::vector<std::string>{"migrate_v4_progress {\"completed\":2,\"total\":2}"});
}

TEST(ProgressChannel, SendsNeverBlockAndACloseEndsTheTask) {
  shell::Runtime rt(1, 2);
  ProgressRecorder rec;
  auto ch = progress_channel();
  ProgressTask task = progress_throttle_task(rt, rec.fn(), "batch_encrypt_progress", std::move(ch.receiver), 1);
  ch.sender.send(1);
  ch.sender.close();
  ch.sender.send(2);  // after the close: dropped
  // The task ends at the close, so the recorder is read after the wait, when the pending work is
  // done.
  task.wait();
  EXPECT_EQ(rec.take(), std::vector<std::string>{"batch_encrypt_progress {\"completed\":1,\"total\":1}"});
}

TEST(ProgressChannel, ChunkTaskReadsTheGrandTotalAtEmission) {
  shell::Runtime rt(1, 2);
  ProgressRecorder rec;
  // The total is shared with the task and raised from 5 to 9 before the count is sent. A task that
  // copied the value at its start would report 5.
  auto total = std::make_shared<std::atomic<std::uint64_t>>(5);
  auto ch = progress_channel();
  ProgressTask task =
      chunk_progress_throttle_task(rt, rec.fn(), "batch_encrypt_chunk_progress", std::move(ch.receiver), total);
  *total = 9;
  ch.sender.send(3);
  ch.sender.close();
  task.wait();
  EXPECT_EQ(rec.take(),
            std::vector<std::string>{"batch_encrypt_chunk_progress {\"chunks_done\":3,\"grand_total_chunks\":9}"});
}

// Workers that finish together: the counts arrive in the order they were reached, so the
// last one taken (which the throttle flushes at the close) is the number of items done.
TEST(ProgressChannel, CountsOfSeveralWorkersArriveInOrder) {
  constexpr int kWorkers = 4;
  constexpr int kEach = 20'000;
  auto ch = progress_channel();
  std::atomic<std::uint64_t> done{0};
  {
    // The threads join when this vector leaves the inner scope, so every worker has finished
    // sending before the channel is closed.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&] {
        // Counting and queueing must be one step: if two workers could count 7 and 8 but queue 8
        // first, the last count taken might not be the highest.
        for (int i = 0; i < kEach; ++i) ch.sender.send_next(done);
      });
  }
  ch.sender.close();
  ch.sender.send_next(done);  // after the close: counted, not sent
  std::vector<std::uint64_t> got;
  // The counts are already queued when draining starts, so a deadline of 0 is enough, and the loop
  // stops at the first answer that is not a count.
  std::uint64_t n = 0;
  while (ch.receiver.receive_until(0, n) == ProgressReceiver::Got::kCount) got.push_back(n);
  ASSERT_EQ(got.size(), std::size_t{kWorkers * kEach});
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1) << "count " << i;
  // 4 workers of 20,000 items make 80,000 received counts; the call after the close raises the
  // counter to 80,001.
  EXPECT_EQ(done.load(), std::uint64_t{kWorkers * kEach + 1});
}

TEST(ProgressChannel, NoCountNoEvent) {
  shell::Runtime rt(1, 2);
  ProgressRecorder rec;
  {
    auto ch = progress_channel();
    ProgressTask task = progress_throttle_task(rt, rec.fn(), "batch_rekey_progress", std::move(ch.receiver), 3);
    ch.sender.close();
    task.wait();
  }
  EXPECT_TRUE(rec.take().empty());
}

}  // namespace
}  // namespace quillmar::batch
