#pragma once
// FifoLock: a lock with one permit that grants it in the order it was asked for, so a
// writer queued behind others on one index file is never overtaken by later callers.
// It guards no data of its own. Meets BasicLockable (std::unique_lock<FifoLock>).
// Thread safety: any thread; unlock() only by the holder.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillmar::indexfiles {

class FifoLock final {
 public:
  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // Blocks the calling thread until every earlier caller has held and released the lock.
  void lock() {
    std::unique_lock l(mu_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(l, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;  // guarded by mu_
  std::uint64_t serving_ = 0;      // guarded by mu_
};

}  // namespace quillmar::indexfiles
