/*
 * A mutex that serves its waiters in order of arrival, whether they block in lock or leave a
 * callback. unlock hands it to the oldest waiter without marking it free, so a newcomer cannot
 * slip in between.
 */
#include "quillmar/platform/fair_mutex.h"

#include "quillmar/platform/fiber.h"

namespace quillmar::os {

// True means the lock was taken at once and on_acquired was dropped uncalled; the caller must then
// act itself.
bool FairMutex::enqueue(std::function<void()> on_acquired) {
  MutexLock l(mu_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return true;
  }
  waiters_.push_back(std::move(on_acquired));
  return false;
}

void FairMutex::lock() {
  {
    MutexLock l(mu_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      return;
    }
  }
  wait_for_wake([this](Wake wake) {
    // The lock may have come free since the check above, and then nobody else would give this
    // wake.
    if (enqueue(wake)) wake();
  });
}

void FairMutex::unlock() {
  std::function<void()> next;
  {
    MutexLock l(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the next waiter; held_ stays true.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Called after mu_ is released, since the callback may use this mutex again.
  next();
}

FairMutex::Guard FairMutex::acquire(const std::shared_ptr<FairMutex>& m) {
  m->lock();
  return Guard(m);
}

void FairMutex::acquire_async(const std::shared_ptr<FairMutex>& m, std::function<void(Guard)> on_acquired) {
  auto shared = std::make_shared<std::function<void(Guard)>>(std::move(on_acquired));
  auto hand_over = [m, shared] { (*shared)(Guard(m)); };
  if (m->enqueue(hand_over)) hand_over();
}

}  // namespace quillmar::os
