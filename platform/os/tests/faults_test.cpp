// Fault items as the environment and the headless hooks give them, in process.
#include "quillmar/platform/faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/platform/os_error.h"

namespace quillmar::os {
namespace {

// Armed faults and the hold listener are set through free functions and outlast a test body, so
// each test ends by clearing both.
struct Faults : ::testing::Test {
  void TearDown() override {
    disarm_all_faults();
    // The listener in HoldWaitsForARelease captures that test's locals by reference, and they are
    // gone by now.
    set_fault_hold_listener({});
  }
};

// What six passages of the point answer: "ok", or the failure's text.
std::vector<std::string> passages(const char* point) {
  std::vector<std::string> out;
  for (int i = 0; i < 6; ++i) {
    Status s = fault_point(point);
    out.push_back(s.ok() ? "ok" : s.message());
  }
  return out;
}

// An item is point=action, then an optional :errno, @first passage and *count. With fail@2*1,
// passage 1 answers ok, passage 2 fails and passages 3 to 6 answer ok again.
TEST_F(Faults, ItemsCountPassagesFromTheirArming) {
  const std::string nospc = error_text(ENOSPC);
  const std::string plain = "injected fault at p";
  struct Case {
    const char* item;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"p=fail", {plain, plain, plain, plain, plain, plain}},
      {"p=fail:28", {nospc, nospc, nospc, nospc, nospc, nospc}},
      {"p=fail:28@3", {"ok", "ok", nospc, nospc, nospc, nospc}},
      {"p=fail:28*2", {nospc, nospc, "ok", "ok", "ok", "ok"}},
      {"p=fail@2*1", {"ok", plain, "ok", "ok", "ok", "ok"}},
      {"p=off", {"ok", "ok", "ok", "ok", "ok", "ok"}},
  };
  for (const Case& c : cases) {
    (void)fault_point("p");  // passages before the arming do not count
    ASSERT_TRUE(arm_fault_item(c.item).ok()) << c.item;
    EXPECT_EQ(passages("p"), c.want) << c.item;
    disarm_all_faults();
  }
  // The errno in an item decides the failure's status code as well as its text. The lambda's
  // arming is left for TearDown to clear.
  EXPECT_EQ(status_from_errno(ENOSPC).code(), [] {
    (void)arm_fault_item("p=fail:28");
    return fault_point("p").code();
  }());
}

TEST_F(Faults, UnreadableItemsAreRefused) {
  // Passages count from 1, so @0 is refused, and the start must come before the count: fail*2@1 is
  // refused where fail@2*1 above is taken.
  for (const char* item :
       {"p", "=fail", "p=melt", "p=fail:", "p=fail:x", "p=fail@0", "p=crash:5", "p=fail*2@1", "p=fail:5x"}) {
    EXPECT_EQ(arm_fault_item(item).code(), StatusCode::kInvalidArgument) << item;
  }
  // A refused item must leave the point unarmed.
  EXPECT_EQ(fault_point("p").ok(), true);
}

TEST_F(Faults, ThrowRaisesTheInjectedText) {
  ASSERT_TRUE(arm_fault_item("p=throw*1").ok());
  try {
    (void)fault_point("p");
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "injected fault at p");
  }
  // The count of 1 was used up by the passage that threw.
  EXPECT_TRUE(fault_point("p").ok());
}

TEST_F(Faults, HoldWaitsForARelease) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> held;
  set_fault_hold_listener([&](const std::string& point) {
    std::lock_guard l(mu);
    held.push_back(point);
    cv.notify_all();
  });
  ASSERT_TRUE(arm_fault_item("p=hold").ok());
  std::atomic<bool> passed{false};
  std::thread t([&] {
    EXPECT_TRUE(fault_point("p").ok());
    passed = true;
  });
  {
    // Waiting for the listener puts the thread at the hold before passed is read and the fault is
    // released.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !held.empty(); });
  }
  EXPECT_FALSE(passed.load());
  release_fault("p");
  t.join();
  EXPECT_TRUE(passed.load());
  EXPECT_EQ(held, std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace quillmar::os
