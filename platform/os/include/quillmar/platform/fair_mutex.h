#pragma once
// FairMutex: a lock with one permit handed out first come, first served, so a caller
// queued behind others is never overtaken by later ones. It guards no data of its own.
// Meets BasicLockable (std::unique_lock<FairMutex>). A fiber that has to wait for it
// steps aside instead of holding its thread.
// Thread safety: any thread; unlock() only by the holder (which may have moved threads).
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "quillmar/records/annotated_mutex.h"

namespace quillmar::os {

class FairMutex final {
 public:
  // Holds a FairMutex and releases it when destroyed or moved from.
  class Guard final {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<FairMutex> m) : m_(std::move(m)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::move(o.m_);
      }
      return *this;
    }
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    std::shared_ptr<FairMutex> m_;
  };

  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Waits until every earlier caller has held and released the lock.
  void lock();
  void unlock();

  // Takes `m`, waiting as lock() does.
  static Guard acquire(const std::shared_ptr<FairMutex>& m);
  // Queues `on_acquired` in arrival order: it runs at once on this thread when the lock
  // is free, else on the thread that hands the lock on. It should post long work elsewhere.
  static void acquire_async(const std::shared_ptr<FairMutex>& m, std::function<void(Guard)> on_acquired);

 private:
  // Runs `on_acquired` now (true) or queues it for unlock() to call.
  bool enqueue(std::function<void()> on_acquired) EXCLUDES(mu_);
  Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> waiters_ GUARDED_BY(mu_);  // each takes over the lock
};

}  // namespace quillmar::os
