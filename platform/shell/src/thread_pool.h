#pragma once
// ThreadPool: runs posted functions on up to `max_threads` threads, started only when work
// finds every started thread busy, so an idle program holds no idle workers and a busy one
// grows to the cap. Started threads stay until join(); one that finishes a function looks
// for more for a few tens of microseconds before it sleeps. Work goes to the thread that
// went to sleep last: its stack, heap arena and caches are the warm ones, where waking the
// longest sleeper would rotate a run of calls over every thread the pool ever started.
// Outstanding work is what was posted and not yet finished, plus every hold() not yet
// released (a task that stepped aside and will post its next step later).
// Thread safety: every member from any thread; join() not from a pool thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "quillmar/records/annotated_mutex.h"

namespace quillmar::shell {

class ThreadPool final {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> fn);
  // post(fn) when a thread is free for it at once (an idle one, or room to start one), and
  // true; otherwise false, `fn` left as it was.
  bool post_if_free(std::function<void()>& fn);
  // True on a thread of this pool.
  bool on_pool_thread() const;
  void hold();
  void release();
  // Waits until no work is outstanding, then ends the threads. Work posted later starts
  // threads again.
  void join();

 private:
  // A sleeping worker, woken on its own so that the last one to sleep is the first woken.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // under the pool's mu_
  };
  void work();
  void enqueue(std::function<void()> fn) REQUIRES(mu_);
  void wake_one() REQUIRES(mu_);

  const std::size_t max_threads_;
  Mutex mu_;
  std::vector<Sleeper*> sleepers_ GUARDED_BY(mu_);  // sleeping workers, the last to sleep at the back
  std::condition_variable done_;                    // join(): nothing outstanding
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;       // started threads not running a function
  std::size_t lingering_ GUARDED_BY(mu_) = 0;  // idle threads still looking for work before they sleep
  std::size_t running_ GUARDED_BY(mu_) = 0;    // functions being run
  std::size_t held_ GUARDED_BY(mu_) = 0;
  bool ending_ GUARDED_BY(mu_) = false;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read while lingering without mu_
};

}  // namespace quillmar::shell
