#pragma once
// MainLoop: the event-loop thread of a host without a toolkit (headless and serve hosts).
//
// post() hands a function to the loop thread; posted from the loop thread itself it runs at
// once, so a handler that posts never waits on its own loop. run() takes the calling thread
// as the loop thread and runs posted functions in order until quit(); functions posted before
// quit() still run, those posted after it are dropped when the queue drains. settled() tells
// whether every function posted from another thread has finished running; wait_settled()
// waits until it does.
//
// Thread safety: every member may be called from any thread; run() from one thread only.

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "quillmar/records/annotated_mutex.h"

namespace quillmar::shell {

class MainLoop final {
 public:
  void post(std::function<void()> fn);
  void run();
  void quit();
  bool on_loop_thread() const;
  bool settled() const;
  void wait_settled();

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::size_t unfinished_ GUARDED_BY(mu_) = 0;  // posted from another thread and not yet run to its end
  std::thread::id loop_thread_ GUARDED_BY(mu_);
};

}  // namespace quillmar::shell
