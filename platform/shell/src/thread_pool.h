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
#include <mutex>
#include <thread>
#include <vector>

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
    bool woken = false;
  };
  void work();
  void enqueue(std::function<void()> fn);  // under mu_
  void wake_one();                         // under mu_

  const std::size_t max_threads_;
  std::mutex mu_;                   // guards every member below
  std::vector<Sleeper*> sleepers_;  // sleeping workers, the last to sleep at the back
  std::condition_variable done_;    // join(): nothing outstanding
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;       // started threads not running a function
  std::size_t lingering_ = 0;  // idle threads still looking for work before they sleep
  std::size_t running_ = 0;    // functions being run
  std::size_t held_ = 0;
  bool ending_ = false;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read while lingering without mu_
};

}  // namespace quillmar::shell
