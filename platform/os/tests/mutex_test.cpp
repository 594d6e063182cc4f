/*
 * Checks the two poisoning locks and the manual clock. An exception that unwinds through a held
 * guard marks the lock as poisoned, and later calls get a status with the lock's name in place of
 * a guard.
 */
#include "quillmar/platform/mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "quillmar/platform/clock.h"

namespace quillmar {
namespace {

TEST(Poisonable, AnExceptionInsideTheLockPoisonsIt) {
  Poisonable<int> p("NotebookKeyIndex", 1);
  {
    auto g = p.lock();
    ASSERT_TRUE(g.ok());
    **g = 2;
  }
  try {
    auto g = p.lock();
    **g = 3;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto g = p.lock();
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.status().message(), "mutex poisoned: NotebookKeyIndex");
  // The failed g is still in scope, so it must hold no lock. The value written before the throw is
  // visible, and reading it this way does not clear the poison.
  EXPECT_EQ(*p.lock_ignoring_poison(), 3);
  EXPECT_FALSE(p.lock().ok());
}

TEST(SharedPoisonable, ReadersShareAndAFailedWriterPoisons) {
  SharedPoisonable<int> p("files", 1);
  {
    auto r1 = p.read();
    auto r2 = p.read();  // two readers at once
    ASSERT_TRUE(r1.ok() && r2.ok());
    EXPECT_EQ(**r1 + **r2, 2);
  }
  try {
    auto w = p.write();
    **w = 5;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(p.read().status().message(), "mutex poisoned: files");
  EXPECT_FALSE(p.write().ok());
}

TEST(Clock, ManualClockReplacesTheProcessClock) {
  // The start is in nanoseconds: 5,000,000,000 is 5000 ms of wall time, while monotonic time
  // starts at 0.
  os::ManualClock manual(5'000'000'000);
  os::set_clock(&manual);
  EXPECT_EQ(os::clock().wall_millis(), 5000);
  manual.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(os::clock().wall_millis(), 5250);
  EXPECT_EQ(os::clock().mono_millis(), 250);
  os::set_clock(nullptr);
  EXPECT_GT(os::clock().wall_millis(), 1'600'000'000'000);
}

}  // namespace
}  // namespace quillmar
