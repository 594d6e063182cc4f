// Background mode acts on the calling thread alone, and the thread's own priority reads back.
#include "quillmar/platform/thread_priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmar::os {
namespace {

TEST(BackgroundMode, LowersOnlyTheCallingThread) {
  const int outer_nice = current_thread_nice();
  int inside_nice = 0, inside_io = 0;
  bool active = false;
  std::thread([&] {
    BackgroundMode mode;
    active = mode.active();
    inside_nice = current_thread_nice();
    inside_io = current_thread_io_priority();
  }).join();
  EXPECT_TRUE(active);
  EXPECT_EQ(inside_nice, 19);
  EXPECT_EQ(inside_io >> 13, 3);  // the idle class
  EXPECT_EQ(current_thread_nice(), outer_nice);
}

}  // namespace
}  // namespace quillmar::os
