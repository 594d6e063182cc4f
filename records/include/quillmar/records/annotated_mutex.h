#pragma once
// Mutex: std::mutex with clang's thread-safety attributes, so that members can be marked
// GUARDED_BY(mu_) and methods REQUIRES(mu_) and the analysis checks every access.
// MutexLock holds one for its scope, like std::unique_lock: it may be released and taken
// again, and lends its std::unique_lock to std::condition_variable waits (a wait gives
// the mutex up and holds it again when it returns, so the analysis sees it held
// throughout). Under other compilers both are plain std::mutex and std::unique_lock.
// Thread safety: as std::mutex; a MutexLock belongs to the thread that made it.

#include <mutex>

#include "quillmar/records/thread_annotations.h"

namespace quillmar {

class CAPABILITY("mutex") Mutex final {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock final {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up before the scope ends, and takes it again.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // For std::condition_variable: wait(lock.native(), ...). A predicate that reads guarded
  // members is a lambda marked REQUIRES(mu_); the wait calls it with the mutex held.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quillmar
