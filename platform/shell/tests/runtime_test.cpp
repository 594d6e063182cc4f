// The runtime's tasks wait for blocking jobs and fair locks without holding a task thread,
// and a failed job answers its caller's failure text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar/headless/headless_host.h"
#include "quillmar/platform/fair_mutex.h"
#include "quillmar/shell/command.h"
#include "quillmar/testsupport/threads.h"
#include "quillmar/testsupport/wait.h"

namespace quillmar::shell {
namespace {

constexpr std::size_t kTaskThreads = 2;

struct RuntimeFixture {
  std::istringstream in;
  std::ostringstream out;
  headless::HeadlessHost host{in, out};
  Runtime runtime{kTaskThreads, 16};
  StateRegistry states;
  AppHandle app{host, runtime, states, "/tmp"};
  CommandTable table;
  Dispatcher dispatcher{app, table};
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();

  // A call of `name` whose answer, "ok:<json>" or "err:<text>", reaches `answer`.
  static CommandMessage call(std::string name, std::future<std::string>& answer) {
    auto promise = std::make_shared<std::promise<std::string>>();
    answer = promise->get_future();
    CommandMessage m;
    m.name = std::move(name);
    m.respond = [promise](bool ok, const std::string& text) { promise->set_value((ok ? "ok:" : "err:") + text); };
    return m;
  }
  // Sends one call through the loop's road.
  std::future<std::string> send(std::string name) {
    std::future<std::string> answer;
    dispatcher.dispatch(call(std::move(name), answer));
    return answer;
  }
};

TEST(Runtime, SlowBlockingJobsDoNotStarveTheTaskThreads) {
  RuntimeFixture f;
  f.table.add_async("slow", [&f](Invocation& inv) -> Reply {
    return inv.app().runtime().blocking([&f] {
      f.gate.wait();
      return std::string("\"derived\"");
    });
  });
  f.table.add_async("quick", [](Invocation&) -> Reply { return std::string("1"); });
  std::vector<std::future<std::string>> slow;
  for (std::size_t i = 0; i < 3 * kTaskThreads; ++i) slow.push_back(f.send("slow"));
  // Every slow call is waiting on the closed gate; the quick one still answers.
  EXPECT_EQ(f.send("quick").get(), "ok:1");
  f.open_gate.set_value();
  for (auto& s : slow) EXPECT_EQ(s.get(), "ok:\"derived\"");
  f.dispatcher.wait_idle();
}

TEST(Runtime, TasksWaitingForAFairLockDoNotHoldTheirThreads) {
  RuntimeFixture f;
  auto lock = std::make_shared<os::FairMutex>();
  std::vector<int> order;  // guarded by `lock`
  auto holder_in = std::make_shared<std::promise<void>>();
  f.table.add_async("holder", [&, holder_in](Invocation& inv) -> Reply {
    auto held = os::FairMutex::acquire(lock);
    holder_in->set_value();
    inv.app().runtime().blocking([&f] { f.gate.wait(); });
    order.push_back(0);
    return std::string("0");
  });
  f.table.add_async("waiter", [&](Invocation&) -> Reply {
    auto held = os::FairMutex::acquire(lock);
    order.push_back(1);
    return std::string("1");
  });
  f.table.add_async("quick", [](Invocation&) -> Reply { return std::string("2"); });
  auto holder = f.send("holder");
  holder_in->get_future().wait();
  std::vector<std::future<std::string>> waiters;
  for (std::size_t i = 0; i < 2 * kTaskThreads; ++i) waiters.push_back(f.send("waiter"));
  EXPECT_EQ(f.send("quick").get(), "ok:2");
  f.open_gate.set_value();
  EXPECT_EQ(holder.get(), "ok:0");
  for (auto& w : waiters) EXPECT_EQ(w.get(), "ok:1");
  f.dispatcher.wait_idle();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), 0);
  EXPECT_EQ(order.size(), 1 + 2 * kTaskThreads);
}

// True when every thread of this process but the caller sleeps (state 'S' in its stat).
bool other_threads_asleep() {
  namespace fs = std::filesystem;
  const std::string self = fs::read_symlink("/proc/thread-self").filename().string();
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S') return false;
  }
  return true;
}

using quillmar::testing::process_threads;

// Threads start when work finds every started one busy, never beyond the pool's count; a
// pool that has been shut down starts them again for later work.
TEST(Runtime, ThreadsStartOnDemandUpToThePoolSize) {
  const int base = process_threads();
  constexpr int kBlocking = 6;
  Runtime rt(4, kBlocking);
  EXPECT_EQ(process_threads(), base);

  std::promise<void> one;
  rt.spawn_blocking([&] { one.set_value(); });
  one.get_future().wait();
  EXPECT_EQ(process_threads(), base + 1);

  // Twice the pool's count of jobs held at a gate: the pool grows to its size and no more.
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::latch running(kBlocking);
  std::atomic<int> finished{0};
  for (int i = 0; i < 2 * kBlocking; ++i) {
    rt.spawn_blocking([&] {
      running.count_down();
      gate.wait();
      ++finished;
    });
  }
  running.wait();
  EXPECT_EQ(process_threads(), base + kBlocking);
  open.set_value();
  rt.shutdown();
  EXPECT_EQ(finished.load(), 2 * kBlocking);
  // A joined thread can still be counted by the kernel for a moment while it finishes ending.
  EXPECT_TRUE(quillmar::testing::wait_until([&] { return process_threads() == base; })) << process_threads();

  std::promise<std::string> again;
  rt.spawn([&] { again.set_value(rt.blocking([] { return std::string("again"); })); });
  EXPECT_EQ(again.get_future().get(), "again");
}

// Work that comes one piece at a time goes to the thread that finished the last piece, even
// after it has gone to sleep, not round the pool's other sleeping threads.
TEST(Runtime, SuccessiveJobsRunOnTheThreadThatWentToSleepLast) {
  constexpr int kBlocking = 4;
  Runtime rt(2, kBlocking);
  // Start every thread of the pool: jobs held at a gate until all have begun.
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::latch running(kBlocking);
  for (int i = 0; i < kBlocking; ++i) {
    rt.spawn_blocking([&] {
      running.count_down();
      gate.wait();
    });
  }
  running.wait();
  open.set_value();
  // Every worker asleep, none still looking for work: then the one that finished last is
  // the last to have gone to sleep, whatever the machine's load.
  auto all_asleep = [] {
    return quillmar::testing::wait_until(other_threads_asleep, std::chrono::seconds(20), std::chrono::milliseconds(1));
  };

  std::vector<std::thread::id> ran;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(all_asleep()) << "before job " << i;
    std::promise<std::thread::id> where;
    rt.spawn_blocking([&] { where.set_value(std::this_thread::get_id()); });
    ran.push_back(where.get_future().get());
  }
  // The first job may go to any of the sleepers; every later one to that same thread.
  for (std::size_t i = 1; i < ran.size(); ++i) EXPECT_EQ(ran[i], ran[0]) << "job " << i;
  rt.shutdown();
}

// A blocking job asked for where a blocking job could run (inside another job, or in a call
// started off the loop, whose task begins on a free blocking thread) runs right there, with no
// hand-off; a task that steps aside for a blocking job still goes on after it.
TEST(Runtime, BlockingJobsAskedForOnABlockingThreadRunInPlace) {
  RuntimeFixture f;
  using Where = std::pair<std::thread::id, std::thread::id>;
  std::promise<Where> nested;
  f.runtime.spawn_blocking([&] {
    const auto outer = std::this_thread::get_id();
    nested.set_value({outer, f.runtime.blocking([] { return std::this_thread::get_id(); })});
  });
  const Where in_job = nested.get_future().get();
  EXPECT_EQ(in_job.first, in_job.second);

  std::promise<Where> in_call;
  f.table.add_async("save", [&](Invocation& inv) -> Reply {
    const auto handler = std::this_thread::get_id();
    const auto job = inv.app().runtime().blocking([] { return std::this_thread::get_id(); });
    // And again: job after job on the same thread.
    const auto again = inv.app().runtime().blocking([] { return std::this_thread::get_id(); });
    in_call.set_value({handler, job == again ? job : std::thread::id()});
    return std::string("1");
  });
  std::future<std::string> answered;
  CommandMessage m = RuntimeFixture::call("save", answered);
  ASSERT_TRUE(f.dispatcher.start_async(m));
  EXPECT_EQ(answered.get(), "ok:1");
  const Where call = in_call.get_future().get();
  EXPECT_EQ(call.first, call.second);
  f.runtime.shutdown();
}

// The calling thread's id, read anew at every call: the compiler may merge two plain reads
// in one function, which a fiber that moved between them would tell apart.
__attribute__((noipa)) std::thread::id current_thread() { return std::this_thread::get_id(); }

// A call started here runs on the caller's thread, its blocking jobs with it, until it first
// steps aside: the caller then has its thread back, and the task goes on on the task pool.
TEST(Runtime, ACallStartedHereRunsOnTheCallersThreadUntilItStepsAside) {
  RuntimeFixture f;
  std::thread::id handler, job, after;
  std::promise<void> paused;
  f.table.add_async("save", [&](Invocation& inv) -> Reply {
    handler = current_thread();
    job = inv.app().runtime().blocking([] { return current_thread(); });
    inv.app().runtime().sleep_for(std::chrono::milliseconds(1));
    after = current_thread();
    paused.get_future().wait();  // not before the caller has its thread back
    return std::string("1");
  });
  std::future<std::string> answered;
  CommandMessage m = RuntimeFixture::call("save", answered);
  ASSERT_TRUE(f.dispatcher.start_here(m));
  paused.set_value();
  EXPECT_EQ(answered.get(), "ok:1");
  EXPECT_EQ(handler, std::this_thread::get_id());
  EXPECT_EQ(job, std::this_thread::get_id());
  EXPECT_NE(after, std::this_thread::get_id());
  // A synchronous command is not started here: it is the loop's.
  f.table.add("sync", CommandKind::kSync, [](Invocation&) -> Reply { return std::string("2"); });
  std::future<std::string> unanswered;
  CommandMessage s = RuntimeFixture::call("sync", unanswered);
  EXPECT_FALSE(f.dispatcher.start_here(s));
  EXPECT_EQ(s.name, "sync");
  f.runtime.shutdown();
}

// A paused task starts the timers' own thread and nothing else; shutdown waits for it and
// ends that thread too.
TEST(Runtime, APauseStartsTheTimerThreadOnlyWhenNeeded) {
  const int base = process_threads();
  Runtime rt(1, 1);
  std::atomic<bool> woke{false};
  std::promise<int> during;
  rt.spawn([&] {
    during.set_value(process_threads());
    rt.sleep_for(std::chrono::milliseconds(1));
    woke = true;
  });
  EXPECT_EQ(during.get_future().get(), base + 1);  // the task thread alone
  rt.shutdown();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(quillmar::testing::wait_until([&] { return process_threads() == base; })) << process_threads();
}

TEST(Runtime, TasksSleepingOnATimerDoNotHoldTheirThreads) {
  Runtime runtime{kTaskThreads, 2};
  std::atomic<int> woke{0};
  std::promise<int> seen;
  for (std::size_t i = 0; i < kTaskThreads; ++i) {
    runtime.spawn([&] {
      runtime.sleep_for(quillmar::testing::scaled(std::chrono::seconds(1)));
      ++woke;
    });
  }
  // Runs while every task thread's own task is still asleep: the sleep is the margin the
  // spawns have, so it is scaled like every other deadline of the tests.
  runtime.spawn([&] { seen.set_value(woke.load()); });
  EXPECT_EQ(seen.get_future().get(), 0);
  runtime.shutdown();
  EXPECT_EQ(woke.load(), static_cast<int>(kTaskThreads));
}

TEST(Runtime, AFailedJobAnswersItsFailureText) {
  Runtime rt(1, 1);
  struct Case {
    std::function<Result<int>()> job;
    const char* expected;
  } cases[] = {
      {[]() -> Result<int> { return 7; }, "7"},
      {[]() -> Result<int> { return Status::Error("its own error"); }, "its own error"},
      {[]() -> Result<int> { throw std::runtime_error("disk on fire"); }, "spawn_blocking error: disk on fire"},
      {[]() -> Result<int> { throw 42; }, "spawn_blocking error: unknown failure"},
  };
  for (const auto& c : cases) {
    std::promise<std::string> answer;
    rt.spawn([&] {
      Result<int> r = rt.blocking_job(kBlockingFailedCommon, c.job);
      answer.set_value(r.ok() ? std::to_string(*r) : r.status().message());
    });
    EXPECT_EQ(answer.get_future().get(), c.expected);
  }
  // A caller that answers a fixed text of its own instead.
  std::promise<std::string> fixed;
  rt.spawn([&] {
    Status s = rt.blocking_job([](const std::string&) { return Status::Error("key_generation_failed"); },
                               []() -> Status { throw std::runtime_error("x"); });
    fixed.set_value(s.message());
  });
  EXPECT_EQ(fixed.get_future().get(), "key_generation_failed");
}

}  // namespace
}  // namespace quillmar::shell
