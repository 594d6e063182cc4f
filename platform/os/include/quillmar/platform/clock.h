#pragma once
// The wall and monotonic clocks every subsystem reads. Tests replace the process clock
// with a ManualClock to move time without sleeping. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>

#include "quillmar/records/annotated_mutex.h"

namespace quillmar::os {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in nanoseconds.
  virtual std::int64_t wall_nanos() const = 0;
  // Monotonic nanoseconds since an arbitrary start.
  virtual std::int64_t mono_nanos() const = 0;
  std::int64_t wall_millis() const { return wall_nanos() / 1000000; }
  std::int64_t mono_millis() const { return mono_nanos() / 1000000; }
};

class SystemClock final : public Clock {
 public:
  std::int64_t wall_nanos() const override;
  std::int64_t mono_nanos() const override;
};

// Wakes every TimedCondition so that its waiters read the moved clock again.
void notify_clock_moved();

// A clock that moves only when told to; moving it wakes the timed waits.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_nanos = 1700000000LL * 1000000000LL) : wall_(wall_nanos) {}
  std::int64_t wall_nanos() const override { return wall_.load(); }
  std::int64_t mono_nanos() const override { return mono_.load(); }
  void advance(std::chrono::nanoseconds d) {
    wall_ += d.count();
    mono_ += d.count();
    notify_clock_moved();
  }
  void set_wall_nanos(std::int64_t v) {
    wall_ = v;
    notify_clock_moved();
  }

 private:
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> mono_{0};
};

// The process clock (the system clock unless replaced).
const Clock& clock();
// Replaces the process clock; nullptr restores the system clock. The clock must outlive
// its use.
void set_clock(const Clock* clock);

// A mutex and condition whose timed waits read the process clock: under a manual clock a
// wait ends only when the clock is moved past its deadline (or it is notified). Not
// copyable; destroy it with no thread waiting and without holding its mutex.
class TimedCondition final {
 public:
  TimedCondition();
  ~TimedCondition();
  TimedCondition(const TimedCondition&) = delete;
  TimedCondition& operator=(const TimedCondition&) = delete;

  Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }
  void notify_all() { cv_.notify_all(); }
  // With `lock` held on mutex(): waits until `done()` or until the process clock's
  // monotonic reading reaches `deadline_mono_nanos`; answers `done()`. `done` runs with
  // the mutex held.
  bool wait_until(MutexLock& lock, std::int64_t deadline_mono_nanos, const std::function<bool()>& done) REQUIRES(mu_);
  // Without a deadline.
  void wait(MutexLock& lock, const std::function<bool()>& done) REQUIRES(mu_) { cv_.wait(lock.native(), done); }

 private:
  friend void notify_clock_moved();
  Mutex mu_;
  std::condition_variable cv_;
};

// Sleeps for `d` of the process clock.
void sleep_for(std::chrono::nanoseconds d);

}  // namespace quillmar::os
