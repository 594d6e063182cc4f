#include "thread_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quillmar::shell {
namespace {

constexpr std::chrono::microseconds kLinger{50};

// A lingering thread gives way at once to any other thread waiting for this core, such as
// a client woken by the answer just written.
void give_way() { std::this_thread::yield(); }

// The pool whose worker this thread is, if any.
thread_local const ThreadPool* current_pool = nullptr;

}  // namespace

ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::post(std::function<void()> fn) {
  MutexLock l(mu_);
  enqueue(std::move(fn));
}

bool ThreadPool::post_if_free(std::function<void()>& fn) {
  MutexLock l(mu_);
  if (queue_.size() >= idle_ && threads_.size() >= max_threads_) return false;
  enqueue(std::move(fn));
  return true;
}

void ThreadPool::enqueue(std::function<void()> fn) {
  queue_.push_back(std::move(fn));
  queued_.store(queue_.size(), std::memory_order_release);
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });  // it waits for mu_, so it counts as idle in time
    ++idle_;
    return;
  }
  // A lingering thread looks at the queue again under mu_ before it sleeps, so work it
  // will take needs no wake-up.
  if (queue_.size() > lingering_) wake_one();
}

void ThreadPool::wake_one() {
  if (sleepers_.empty()) return;
  Sleeper* s = sleepers_.back();
  sleepers_.pop_back();
  s->woken = true;
  s->cv.notify_one();
}

// Not inlined: a fiber may read it, and a thread-local address must not be kept across the
// fiber's moves from thread to thread.
__attribute__((noinline)) bool ThreadPool::on_pool_thread() const { return current_pool == this; }

void ThreadPool::hold() {
  MutexLock l(mu_);
  ++held_;
}

void ThreadPool::release() {
  MutexLock l(mu_);
  if (--held_ == 0 && running_ == 0 && queue_.empty()) done_.notify_all();
}

void ThreadPool::join() {
  std::vector<std::thread> threads;
  {
    MutexLock l(mu_);
    done_.wait(l.native(), [this]() REQUIRES(mu_) { return queue_.empty() && running_ == 0 && held_ == 0; });
    ending_ = true;
    while (!sleepers_.empty()) wake_one();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  MutexLock l(mu_);
  ending_ = false;
}

void ThreadPool::work() {
  current_pool = this;
  Sleeper me;
  MutexLock l(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (ending_) {
        --idle_;
        return;
      }
      me.woken = false;
      sleepers_.push_back(&me);
      me.cv.wait(l.native(), [&] { return me.woken; });
      continue;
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
      ++lingering_;
      l.unlock();
      const auto until = std::chrono::steady_clock::now() + kLinger;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) give_way();
      l.lock();
      --lingering_;
    }
  }
}

}  // namespace quillmar::shell
