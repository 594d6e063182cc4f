// The debouncer on a manual clock, and the folder watch on real inotify: a handler call
// that is running when the watch is released keeps what it holds.
#include "quillmar/platform/folder_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "quillmar/platform/clock.h"
#include "quillmar/testsupport/temp_dir.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::os {
namespace {

using namespace std::chrono_literals;

// In milliseconds from the start, a is noted at 0 and again at 1500, b at 1000. At 2999 nothing is
// due; at 3000 b is, and a follows at 3500.
TEST(Debouncer, APathIsHandedOnAfterAWholeQuietPeriod) {
  ManualClock clock;
  Debouncer d(2000);
  auto now = [&] { return clock.mono_millis(); };
  d.note("/f/a", now());
  clock.advance(1000ms);
  d.note("/f/b", now());
  clock.advance(500ms);
  d.note("/f/a", now());  // restarts a's period
  clock.advance(1499ms);
  EXPECT_TRUE(d.take_due(now()).empty());
  clock.advance(1ms);  // b quiet for 2000 ms, a for 1500 ms
  EXPECT_EQ(d.take_due(now()), std::vector<std::string>{"/f/b"});
  // Noting d before c lets the last batch show that paths come out in the order noted and not by
  // name.
  d.note("/f/d", now());
  d.note("/f/c", now());
  clock.advance(500ms);
  EXPECT_EQ(d.take_due(now()), std::vector<std::string>{"/f/a"});
  clock.advance(1500ms);
  EXPECT_EQ(d.take_due(now()), (std::vector<std::string>{"/f/d", "/f/c"}));
  EXPECT_TRUE(d.empty());
}

// Swaps the process clock for as long as it lives. The destructor puts the real one back before
// the clock member dies.
struct ManualProcessClock {
  ManualClock clock;
  ManualProcessClock() { set_clock(&clock); }
  ~ManualProcessClock() { set_clock(nullptr); }
};

TEST(FolderWatch, AHandlerRunningAtReleaseKeepsItsContext) {
  ManualProcessClock manual;
  quillmar::testing::TempDir dir;
  auto context = std::make_shared<std::string>("context");
  std::weak_ptr<std::string> weak = context;
  std::promise<std::vector<std::string>> entered;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<int> calls{0};
  auto watch = FolderWatch::create(
      2000ms,
      [context, &entered, go_f, &calls](const WatchBatch& b) {
        // Only the first call signals and blocks; a second set_value on the promise would throw.
        if (calls++ == 0) {
          entered.set_value(b.paths);
          go_f.wait();
        }
        EXPECT_EQ(*context, "context");
      },
      5ms);
  // From here only what the handler captured keeps the string alive, so weak tells whether the
  // handler has been destroyed.
  context.reset();
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE((*watch)->add_folder(dir.str()).ok());
  ASSERT_FALSE((*watch)->add_folder((dir / "missing").string()).ok());
  quillmar::testing::write_file(dir / "notes.db", "x");
  // The write may be noticed only after some advances, so the loop keeps moving the clock past the
  // 2000 ms period until the handler enters.
  auto paths = entered.get_future();
  while (paths.wait_for(10ms) != std::future_status::ready) manual.clock.advance(2100ms);
  EXPECT_EQ(paths.get(), std::vector<std::string>{(dir / "notes.db").string()});
  watch->reset();  // returns while the handler still runs
  EXPECT_FALSE(weak.expired());
  go.set_value();
  // Waits instead of checking at once, because the handler finishes on another thread.
  EXPECT_TRUE(quillmar::testing::wait_until([&] { return weak.expired(); }));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace quillmar::os
