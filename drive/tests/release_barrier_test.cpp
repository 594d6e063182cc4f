// The wait of name operations for stores that a close left behind, on a manual clock.
#include "quillmar/drive/release_barrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace quillmar::drive {
namespace {

using namespace std::chrono_literals;

class ReleaseBarrierTest : public ::testing::Test {
 protected:
  void SetUp() override { os::set_clock(&clock_); }
  void TearDown() override { os::set_clock(nullptr); }
  // Whether a wait on `key` is still held after the clock has moved `moves` times by `step`.
  bool held_after(std::future<void>& waiter, int moves, std::chrono::nanoseconds step) {
    for (int i = 0; i < moves; ++i) {
      if (waiter.wait_for(0s) == std::future_status::ready) return false;
      // Gives the waiter its turn to begin; the clock alone decides when its wait ends.
      std::this_thread::sleep_for(100us);
      clock_.advance(step);
    }
    return waiter.wait_for(0s) != std::future_status::ready;
  }
  std::future<void> waiting(std::string key) {
    return std::async(std::launch::async, [this, key] { barrier_.wait(key); });
  }

  os::ManualClock clock_;
  ReleaseBarrier barrier_;
};

TEST_F(ReleaseBarrierTest, OnlyNamesAtOrBelowAFlushedKeyWait) {
  barrier_.flushed(1, "\\docs\\a.txt");
  // Other names, and a neighbour sharing a prefix, go on at once.
  for (const char* free : {"\\docs\\b.txt", "\\docs\\a.txt2", "\\doc"}) {
    auto w = waiting(free);
    EXPECT_EQ(w.wait_for(60s), std::future_status::ready) << free;
  }
  // The file, its folder and the root wait until the release has ended.
  std::vector<std::future<void>> held;
  for (const char* key : {"\\docs\\a.txt", "\\docs", "\\"}) held.push_back(waiting(key));
  barrier_.releasing(1, "\\docs\\a.txt", true);
  for (auto& w : held) EXPECT_NE(w.wait_for(0s), std::future_status::ready);
  barrier_.released(1);
  for (auto& w : held) EXPECT_EQ(w.wait_for(60s), std::future_status::ready);
}

TEST_F(ReleaseBarrierTest, AReleaseThatDoesNotComeIsWaitedForOnlyUpToTheBound) {
  barrier_.flushed(1, "\\a.txt");
  auto w = waiting("\\a.txt");
  EXPECT_FALSE(held_after(w, 100000, std::chrono::nanoseconds(kReleaseArrival)));
  // A store under way is waited for however long it takes.
  barrier_.releasing(2, "\\b.txt", true);
  auto s = waiting("\\b.txt");
  EXPECT_TRUE(held_after(s, 5, std::chrono::nanoseconds(kReleaseArrival) * 10));
  barrier_.released(2);
  EXPECT_EQ(s.wait_for(60s), std::future_status::ready);
  // A release with nothing to store frees its key at once.
  barrier_.flushed(3, "\\c.txt");
  barrier_.releasing(3, "\\c.txt", false);
  auto c = waiting("\\c.txt");
  EXPECT_EQ(c.wait_for(60s), std::future_status::ready);
  barrier_.released(3);
}

}  // namespace
}  // namespace quillmar::drive
