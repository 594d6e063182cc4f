#pragma once
// Progress of the batch jobs: an unbounded channel of completion counts from the workers
// to a throttle task that emits at most one event per 100 ms (plus a final flush when the
// channel closes), and the lock-based throttle that some workers use without a channel.
// Every reading and timer comes from the process clock.
// Thread safety: a sender from any thread; one receiver; the throttle state from any thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/executor.h"
#include "quillmar/platform/mutex.h"

namespace quillmar::batch {

inline constexpr std::int64_t kProgressIntervalNanos = 100'000'000;

namespace detail {
struct Channel {
  os::TimedCondition cond;
  std::deque<std::uint64_t> counts GUARDED_BY(cond.mutex());
  bool closed GUARDED_BY(cond.mutex()) = false;
};
}  // namespace detail

// The one sending end: lent to the workers, closes the channel when dropped. Sending never
// blocks; a count sent after the close is dropped.
class ProgressSender final {
 public:
  explicit ProgressSender(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
  ProgressSender(ProgressSender&&) noexcept = default;
  ProgressSender& operator=(ProgressSender&&) = delete;
  ProgressSender(const ProgressSender&) = delete;
  ~ProgressSender() { close(); }
  void send(std::uint64_t count) const;
  // Adds one to `counter` and sends the value it reached, both under the channel's lock, so
  // that counts raised by several workers arrive in the order they were reached: the last one
  // received is then the highest. The counter goes up after the close too.
  void send_next(std::atomic<std::uint64_t>& counter) const;
  void close();

 private:
  std::shared_ptr<detail::Channel> ch_;
};

class ProgressReceiver final {
 public:
  explicit ProgressReceiver(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}
  enum class Got { kCount, kClosed, kTimeout };
  // The next count, the close (once every count is taken), or kTimeout when the process
  // clock reaches `deadline_mono_nanos` first.
  Got receive_until(std::int64_t deadline_mono_nanos, std::uint64_t& count);

 private:
  std::shared_ptr<detail::Channel> ch_;
};

struct ProgressChannel {
  ProgressSender sender;
  ProgressReceiver receiver;
};
ProgressChannel progress_channel();

// Emits one event: the name and its payload as JSON text. Failures are the emitter's.
using EmitFn = std::function<void(const std::string& event, const std::string& payload_json)>;

// The throttle loop: takes counts from `receive` (a receiver's receive_until) until it
// answers kClosed, handing each emitted count to `emit`.
using ReceiveFn = std::function<ProgressReceiver::Got(std::int64_t deadline_mono_nanos, std::uint64_t& count)>;
void throttle_counts(const ReceiveFn& receive, const std::function<void(std::uint64_t)>& emit);

// A progress task that can be waited for; a task steps aside while it waits. The throttle
// runs on a thread of the blocking pool, since its timed waits read the process clock.
class ProgressTask final {
 public:
  ProgressTask();
  // Returns once the task has ended.
  void wait() const;
  void mark_ended() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Started before the job's blocking body: emits `event` with `ProgressPayload`
// {count, total} until the channel closes.
ProgressTask progress_throttle_task(os::Executor& executor, EmitFn emit, std::string_view event,
                                    ProgressReceiver receiver, std::uint64_t total);
// The chunk variant: `ChunkProgressPayload` with the grand total read at each emission.
ProgressTask chunk_progress_throttle_task(os::Executor& executor, EmitFn emit, std::string_view event,
                                          ProgressReceiver receiver,
                                          std::shared_ptr<std::atomic<std::uint64_t>> grand_total);

// The throttle kept by the workers themselves: the first count goes out at once, later
// ones once 100 ms (inclusive) have passed since the last emission. A poisoned lock drops
// only that one event.
class WorkerThrottle final {
 public:
  WorkerThrottle(EmitFn emit, std::string_view event, std::uint64_t total);
  // After one item: counts it and may emit the new count.
  void item_done();
  // The final event with the count reached, whatever the time.
  void finish() const;
  std::uint64_t completed() const { return completed_.load(); }
  // For tests: the lock of the last emission instant.
  Poisonable<std::int64_t>& last_emission() { return last_; }

 private:
  EmitFn emit_;
  std::string event_;
  std::uint64_t total_;
  std::atomic<std::uint64_t> completed_{0};
  Poisonable<std::int64_t> last_;
};

}  // namespace quillmar::batch
