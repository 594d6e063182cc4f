/*
 * Runs tasks handed over from other threads one at a time, in posting order, on the thread that
 * called `run`.
 */
#include "quillmar/shell/main_loop.h"

namespace quillmar::shell {

void MainLoop::post(std::function<void()> fn) {
  {
    MutexLock l(mu_);
    if (std::this_thread::get_id() != loop_thread_) {
      queue_.push_back(std::move(fn));
      ++unfinished_;
      cv_.notify_one();
      return;
    }
  }
  // Called on the loop thread, the task runs at once, ahead of queued ones, and outside the lock
  // so it may post again.
  fn();
}

void MainLoop::run() {
  {
    MutexLock l(mu_);
    loop_thread_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock l(mu_);
      cv_.wait(l.native(), [this]() REQUIRES(mu_) { return quit_ || !queue_.empty(); });
      // Quitting ends the loop only once the queue is empty.
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    // Captures are destroyed before the count drops, so `wait_settled` returns after they are
    // gone.
    fn = nullptr;
    MutexLock l(mu_);
    if (--unfinished_ == 0) cv_.notify_all();
  }
}

void MainLoop::quit() {
  MutexLock l(mu_);
  quit_ = true;
  cv_.notify_all();
}

bool MainLoop::settled() const {
  MutexLock l(mu_);
  return unfinished_ == 0;
}

void MainLoop::wait_settled() {
  MutexLock l(mu_);
  cv_.wait(l.native(), [this]() REQUIRES(mu_) { return unfinished_ == 0; });
}

bool MainLoop::on_loop_thread() const {
  MutexLock l(mu_);
  return std::this_thread::get_id() == loop_thread_;
}

}  // namespace quillmar::shell
