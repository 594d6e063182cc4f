/*
 * Exercises the drive's two record queues, which number their records from one counter that the
 * caller passes in. Pushing draws a number, copying leaves the records in place, acknowledging
 * drops them up to a number, and taking empties both queues. The tests cover these calls in turn,
 * then a queue whose lock was held during an exception, then concurrent pushes.
 */
#include "quillmar/drive/drive_queues.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quillmar::drive {
namespace {

using records::FileMoved;
using records::NewFileInfo;
using records::RenameEvent;

// The 0 is a placeholder: the push sets the real number.
RenameEvent moved(std::string id) { return RenameEvent{0, FileMoved{std::move(id), "/", std::nullopt, std::nullopt}}; }

TEST(Queues, OneCounterAcknowledgeAndTake) {
  DriveQueues q;
  std::atomic<std::uint64_t> next{1};
  for (int i = 0; i < 7; ++i) push_rename_event(q, next, moved("r"));
  push_new_file(q, next, NewFileInfo{});
  EXPECT_EQ(copy_rename_events(q).front().seq, 1u);
  EXPECT_EQ(copy_new_files(q).front().seq, 8u);
  ack_rename_events(q, 0);
  EXPECT_EQ(copy_rename_events(q).size(), 7u);
  // The bound is inclusive: 1 to 3 go, 4 to 7 stay.
  ack_rename_events(q, 3);
  auto left = copy_rename_events(q);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left.front().seq, 4u);
  // A bound past the last number is accepted, and the rename events stay untouched.
  ack_new_files(q, 100);
  EXPECT_TRUE(copy_new_files(q).empty());
  auto [files, events] = take_drive_queues(q);
  EXPECT_EQ(events.size(), 4u);
  auto [files2, events2] = take_drive_queues(q);
  EXPECT_TRUE(events2.empty());
  EXPECT_TRUE(files2.empty());
}

TEST(Queues, AQueuePoisonedOnceStaysUnusable) {
  DriveQueues q;
  std::atomic<std::uint64_t> next{1};
  push_rename_event(q, next, moved("kept"));
  try {
    // Unwinding destroys the guard while the exception is in flight, which poisons the queue.
    auto guard = q.rename_events.lock();
    throw std::runtime_error("callback failed");
  } catch (const std::runtime_error&) {
  }
  push_rename_event(q, next, moved("dropped"));
  EXPECT_EQ(next.load(), 2u);  // no number drawn for a dropped record
  EXPECT_TRUE(copy_rename_events(q).empty());
  ack_rename_events(q, 100);
  EXPECT_TRUE(take_drive_queues(q).second.empty());
  push_new_file(q, next, NewFileInfo{});  // the other queue still works
  EXPECT_EQ(copy_new_files(q).front().seq, 2u);
  auto guard = q.rename_events.lock_ignoring_poison();
  EXPECT_EQ(guard->size(), 1u);  // left in place
}

TEST(Queues, EightThreadsGetDistinctAscendingNumbers) {
  DriveQueues q;
  std::atomic<std::uint64_t> next{1};
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if ((t + i) % 2 == 0) {
          push_new_file(q, next, NewFileInfo{});
        } else {
          push_rename_event(q, next, moved("x"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  // Strict ascent within a queue needs drawing and appending to be one step; otherwise a later
  // number could be appended first.
  std::uint64_t last = 0;
  for (const auto& f : copy_new_files(q)) {
    EXPECT_GT(f.seq, last);
    last = f.seq;
    all.insert(f.seq);
  }
  last = 0;
  for (const auto& e : copy_rename_events(q)) {
    EXPECT_GT(e.seq, last);
    last = e.seq;
    all.insert(e.seq);
  }
  // The set drops duplicates, so 4000 entries spanning 1 to 4000 leave no repeat or gap.
  EXPECT_EQ(all.size(), 8u * kPerThread);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 8u * kPerThread);
}

}  // namespace
}  // namespace quillmar::drive
