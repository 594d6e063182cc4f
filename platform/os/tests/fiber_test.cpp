#include "quillmar/platform/fiber.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace quillmar::os {
namespace {

// A fiber that steps aside once; its wake is called from a thread of the test's own. The
// scheduler runs what it is given on another thread and counts it.
struct WakeCase {
  const char* name;
  bool here;
};

class FiberWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(FiberWake, TheFiberGoesOnWhereItsWaitSays) {
  std::atomic<int> scheduled{0};
  std::vector<std::thread> scheduler_threads;
  std::promise<Wake> armed;
  std::promise<std::thread::id> resumed_on;
  Scheduler schedule = [&](std::function<void()> step) {
    ++scheduled;
    scheduler_threads.emplace_back(std::move(step));
  };
  run_fiber(
      [&] {
        auto arm = [&](Wake w) { armed.set_value(std::move(w)); };
        if (GetParam().here)
          wait_for_wake_here(arm);
        else
          wait_for_wake(arm);
        resumed_on.set_value(std::this_thread::get_id());
      },
      schedule);
  Wake wake = armed.get_future().get();
  std::thread waker([&] { wake(); });
  const std::thread::id waker_id = waker.get_id();
  const std::thread::id where = resumed_on.get_future().get();
  waker.join();
  for (auto& t : scheduler_threads) t.join();
  if (GetParam().here) {
    EXPECT_EQ(where, waker_id);
    EXPECT_EQ(scheduled.load(), 0);
  } else {
    EXPECT_NE(where, waker_id);
    EXPECT_EQ(scheduled.load(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, FiberWake,
                         ::testing::Values(WakeCase{"ThroughTheScheduler", false}, WakeCase{"OnTheWakingThread", true}),
                         [](const auto& info) { return std::string(info.param.name); });

bool mapped(const void* at) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in_core = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) & ~(page - 1));
  return ::mincore(start, 1, &in_core) == 0;
}

// Runs a fiber that fills `bytes` of its stack with a mark and hands back where they were.
volatile unsigned char* fill_stack_in_a_fiber(std::size_t bytes) {
  volatile unsigned char* where = nullptr;
  run_fiber(
      [&] {
        auto* area = static_cast<volatile unsigned char*>(alloca(bytes));
        for (std::size_t i = 0; i < bytes; ++i) area[i] = 0x5a;
        where = area;
      },
      [](std::function<void()> step) { step(); });
  return where;
}

// A finished fiber's stack is kept for the next one only once wiped; one that went deep is
// given back to the system instead.
TEST(FiberStacks, AKeptStackHoldsNothingOfTheTaskBefore) {
  constexpr std::size_t kShallow = 16 * 1024;
  volatile unsigned char* shallow = fill_stack_in_a_fiber(kShallow);
  ASSERT_TRUE(mapped(const_cast<unsigned char*>(shallow)));
  std::size_t marked = 0;
  for (std::size_t i = 0; i < kShallow; ++i) marked += shallow[i] == 0x5a ? 1 : 0;
  EXPECT_EQ(marked, 0u);

  // The next fiber takes that stack again, and it still works as one.
  int answer = 0;
  run_fiber([&] { answer = 42; }, [](std::function<void()> step) { step(); });
  EXPECT_EQ(answer, 42);

  volatile unsigned char* deep = fill_stack_in_a_fiber(1024 * 1024);
  EXPECT_FALSE(mapped(const_cast<unsigned char*>(deep)));
}

}  // namespace
}  // namespace quillmar::os
