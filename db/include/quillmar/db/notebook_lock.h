#pragma once
// The per-notebook lock: one fair (first come, first served) mutex per canonical notebook
// folder, so two spellings of one folder (a link, "a/./b") wait on the same lock. It guards
// nothing by itself; it stands for the notebook in every whole-notebook operation (open,
// close, recovery, preservation, key-eviction closes). Registry entries live as long as
// the process.
// Thread safety: any thread. A guard releases the lock when destroyed.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "quillmar/records/result.h"

namespace quillmar::db {

class FairMutex final {
 public:
  // Either waits (blocking) or is handed the lock later through `on_acquired`.
  class Guard final {
   public:
    explicit Guard(std::shared_ptr<FairMutex> m) : m_(std::move(m)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard() {
      if (m_) m_->unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::shared_ptr<FairMutex> m_;
  };

  // Waits on this thread in arrival order.
  static Guard lock(const std::shared_ptr<FairMutex>& m);
  // Queues `on_acquired`; it runs (on the thread that releases the lock, or at once on this
  // one when the lock is free) once every earlier waiter has had its turn. It should post
  // its work elsewhere rather than run long.
  static void lock_async(const std::shared_ptr<FairMutex>& m, std::function<void(Guard)> on_acquired);

 private:
  void unlock();
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;  // each one hands the lock to its owner
  std::function<void()> pending_async_;        // an async handler to run after unlock()
};

// The lock of a notebook folder (canonical key; a path that cannot be resolved uses its
// lexical form, so the lock is still taken).
std::shared_ptr<FairMutex> notebook_mutex(const std::string& notebook_path);
FairMutex::Guard acquire_notebook_lock(const std::string& notebook_path);
void acquire_notebook_lock_async(const std::string& notebook_path, std::function<void(FairMutex::Guard)> on_acquired);

}  // namespace quillmar::db
