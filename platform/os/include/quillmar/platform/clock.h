#pragma once
// The wall and monotonic clocks every subsystem reads. Tests replace the process clock
// with a ManualClock to move time without sleeping. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>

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

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_nanos = 1700000000LL * 1000000000LL) : wall_(wall_nanos) {}
  std::int64_t wall_nanos() const override { return wall_.load(); }
  std::int64_t mono_nanos() const override { return mono_.load(); }
  void advance(std::chrono::nanoseconds d) {
    wall_ += d.count();
    mono_ += d.count();
  }
  void set_wall_nanos(std::int64_t v) { wall_ = v; }

 private:
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> mono_{0};
};

// The process clock (the system clock unless replaced).
const Clock& clock();
// Replaces the process clock; nullptr restores the system clock. The clock must outlive
// its use.
void set_clock(const Clock* clock);

}  // namespace quillmar::os
