#include "thread_pool.h"

#include <algorithm>

namespace quillmar::shell {

ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::post(std::function<void()> fn) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(fn));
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
    --idle_;
    ++running_;
    l.unlock();
    fn();
    fn = nullptr;  // the function's captures go before the pool counts it finished
    l.lock();
    --running_;
    ++idle_;
    if (running_ == 0 && held_ == 0 && queue_.empty()) done_.notify_all();
  }
}

}  // namespace quillmar::shell
