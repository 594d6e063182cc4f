// Timed waits on the process clock: under a manual clock they end only when it is moved
// past their deadline.
#include "quillmar/platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quillmar::os {
namespace {

TEST(ProcessClock, ASleepEndsWhenTheManualClockPassesItsDeadline) {
  ManualClock manual;
  set_clock(&manual);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    sleep_for(std::chrono::milliseconds(100));
    woke = true;
  });
  manual.advance(std::chrono::milliseconds(99));
  manual.set_wall_nanos(0);  // the wall reading does not end a monotonic wait
  EXPECT_FALSE(woke.load());
  // The sleeper may read its start only now; moving on until it has woken covers both.
  while (!woke.load()) {
    manual.advance(std::chrono::milliseconds(1));
    std::this_thread::yield();
  }
  sleeper.join();
  set_clock(nullptr);
}

TEST(ProcessClock, AWaitEndsWhenItsConditionHolds) {
  ManualClock manual;
  set_clock(&manual);
  TimedCondition cond;
  bool ready = false;
  std::thread setter([&] {
    {
      MutexLock l(cond.mutex());
      ready = true;
    }
    cond.notify_all();
  });
  {
    MutexLock l(cond.mutex());
    EXPECT_TRUE(cond.wait_until(l, manual.mono_nanos() + 1'000'000'000, [&] { return ready; }));
  }
  setter.join();
  MutexLock l(cond.mutex());
  EXPECT_FALSE(cond.wait_until(l, manual.mono_nanos(), [] { return false; }));  // a deadline already passed
  l.unlock();
  set_clock(nullptr);
}

}  // namespace
}  // namespace quillmar::os
