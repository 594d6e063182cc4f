#include "thread_pool.h"

#include <algorithm>
#include <chrono>

namespace quillmar::shell {
namespace {

constexpr std::chrono::microseconds kLinger{50};

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::post(std::function<void()> fn) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(fn));
  queued_.store(queue_.size(), std::memory_order_release);
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });  // it waits for mu_, so it counts as idle in time
    ++idle_;
  }
  wake_.notify_one();
}

void ThreadPool::hold() {
  std::lock_guard l(mu_);
  ++held_;
}

void ThreadPool::release() {
  std::lock_guard l(mu_);
  if (--held_ == 0 && running_ == 0 && queue_.empty()) done_.notify_all();
}

void ThreadPool::join() {
  std::vector<std::thread> threads;
  {
    std::unique_lock l(mu_);
    done_.wait(l, [this] { return queue_.empty() && running_ == 0 && held_ == 0; });
    ending_ = true;
    wake_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard l(mu_);
  ending_ = false;
}

void ThreadPool::work() {
  std::unique_lock l(mu_);
  for (;;) {
    wake_.wait(l, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) {
      --idle_;
      return;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    --idle_;
    ++running_;
    l.unlock();
    fn();
    fn = nullptr;  // the function's captures go before the pool counts it finished
    l.lock();
    --running_;
    ++idle_;
    if (running_ == 0 && held_ == 0 && queue_.empty()) done_.notify_all();
    if (queue_.empty() && !ending_) {
      // Calls come in quick runs (a page's save is four of them), and waking a sleeping
      // thread costs tens of microseconds, more on a virtual machine: a worker that just
      // finished looks for new work a little while before it sleeps.
      l.unlock();
      const auto until = std::chrono::steady_clock::now() + kLinger;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) spin_pause();
      l.lock();
    }
  }
}

}  // namespace quillmar::shell
