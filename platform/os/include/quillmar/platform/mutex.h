#pragma once
// Poisonable<T>: a value behind a mutex that becomes poisoned when a holder leaves its
// critical section by an exception, as a lock held during a crash of a worker would.
// Every later lock() reports "mutex poisoned: <what>" instead of handing out a value that
// may be half-changed. Thread-safe.

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "quillmar/records/result.h"

namespace quillmar {

template <class T>
class Poisonable final {
 public:
  class Guard {
   public:
    Guard(Poisonable* owner) : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
      o.owner_ = nullptr;
    }
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... A>
  explicit Poisonable(std::string what, A&&... args) : what_(std::move(what)), value_(std::forward<A>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // The guarded value, or "mutex poisoned: <what>".
  Result<Guard> lock() {
    Guard g(this);
    if (poisoned_) return Status::Error("mutex poisoned: " + what_);
    return Result<Guard>(std::move(g));
  }

  // The guarded value even when poisoned, for the few readers whose contract is to go on
  // with whatever the map holds. The poison mark stays.
  Guard lock_ignoring_poison() { return Guard(this); }

  // Marks the lock poisoned (what a crash inside a critical section leaves behind).
  void poison() {
    std::lock_guard l(mu_);
    poisoned_ = true;
  }
  const std::string& what() const { return what_; }

 private:
  std::string what_;
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

// The same for a read-write lock: many readers or one writer. A writer that leaves by an
// exception poisons it; a reader cannot change the value and never does. Thread-safe.
template <class T>
class SharedPoisonable final {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(SharedPoisonable* owner) : owner_(owner), lock_(owner->mu_) {}
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    SharedPoisonable* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(SharedPoisonable* owner)
        : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {}
    WriteGuard(WriteGuard&& o) noexcept : owner_(o.owner_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
      o.owner_ = nullptr;
    }
    ~WriteGuard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    SharedPoisonable* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  template <class... A>
  explicit SharedPoisonable(std::string what, A&&... args) : what_(std::move(what)), value_(std::forward<A>(args)...) {}
  SharedPoisonable(const SharedPoisonable&) = delete;
  SharedPoisonable& operator=(const SharedPoisonable&) = delete;

  // The value for reading or writing, or "mutex poisoned: <what>".
  Result<ReadGuard> read() {
    ReadGuard g(this);
    if (poisoned_.load()) return Status::Error("mutex poisoned: " + what_);
    return Result<ReadGuard>(std::move(g));
  }
  Result<WriteGuard> write() {
    WriteGuard g(this);
    if (poisoned_.load()) return Status::Error("mutex poisoned: " + what_);
    return Result<WriteGuard>(std::move(g));
  }
  void poison() { poisoned_ = true; }
  const std::string& what() const { return what_; }

 private:
  std::string what_;
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace quillmar
