#include "quillmar/platform/clock.h"

#include <ctime>
#include <set>

namespace quillmar::os {
namespace {
SystemClock g_system;
std::atomic<const Clock*> g_clock{&g_system};

// Every live TimedCondition, so that moving a manual clock can wake its waiters. Neither is
// ever destroyed: a thread that outlives the run's static objects (one waiting for a program
// the run started) may still make or drop a condition as the process ends.
Mutex& conditions_mutex() {
  static Mutex* mu = new Mutex;
  return *mu;
}
std::set<TimedCondition*>& conditions() REQUIRES(conditions_mutex()) {
  static auto* set = new std::set<TimedCondition*>;
  return *set;
}

std::int64_t read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

std::int64_t SystemClock::wall_nanos() const { return read(CLOCK_REALTIME); }
std::int64_t SystemClock::mono_nanos() const { return read(CLOCK_MONOTONIC); }

const Clock& clock() { return *g_clock.load(std::memory_order_acquire); }
void set_clock(const Clock* c) {
  g_clock.store(c != nullptr ? c : &g_system, std::memory_order_release);
  notify_clock_moved();
}

// Locking each condition's mutex before the notification closes the gap between a
// waiter's deadline check and its wait.
void notify_clock_moved() {
  MutexLock l(conditions_mutex());
  for (TimedCondition* c : conditions()) {
    MutexLock inner(c->mu_);
    c->cv_.notify_all();
  }
}

TimedCondition::TimedCondition() {
  MutexLock l(conditions_mutex());
  conditions().insert(this);
}

TimedCondition::~TimedCondition() {
  MutexLock l(conditions_mutex());
  conditions().erase(this);
}

bool TimedCondition::wait_until(MutexLock& lock, std::int64_t deadline, const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    const Clock& c = clock();
    const std::int64_t now = c.mono_nanos();
    if (now >= deadline) return false;
    if (&c == &g_system) {
      cv_.wait_for(lock.native(), std::chrono::nanoseconds(deadline - now));
    } else {
      cv_.wait(lock.native());
    }
  }
}

void sleep_for(std::chrono::nanoseconds d) {
  TimedCondition cond;
  MutexLock l(cond.mutex());
  (void)cond.wait_until(l, clock().mono_nanos() + d.count(), [] { return false; });
}

}  // namespace quillmar::os
