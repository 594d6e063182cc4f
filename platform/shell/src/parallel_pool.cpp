/*
 * Runs a function for each index below n on a fixed set of threads and returns when the work is
 * over. Threads draw indices from a shared counter, so a slow index holds up only its own thread.
 * The first exception stops the draw and is rethrown to the caller.
 */
#include "quillmar/shell/parallel_pool.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>

#include "quillmar/records/annotated_mutex.h"

namespace quillmar::shell {

struct ParallelPool::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  asio::thread_pool pool;
};

ParallelPool::ParallelPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))), threads_(std::max<std::size_t>(threads, 1)) {}

ParallelPool::~ParallelPool() { impl_->pool.join(); }

void ParallelPool::for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn, bool caller_helps) {
  if (n == 0) return;
  struct Shared {
    std::atomic<std::size_t> next{0};
    Mutex mu;
    std::condition_variable done;
    std::size_t running_helpers GUARDED_BY(mu) = 0;
    std::exception_ptr error GUARDED_BY(mu);
  } shared;
  auto drain = [&shared, &fn, n] {
    for (;;) {
      std::size_t i = shared.next.fetch_add(1);
      if (i >= n) return;
      try {
        fn(i);
      } catch (...) {
        MutexLock lock(shared.mu);
        if (!shared.error) shared.error = std::current_exception();
        // Moves the counter to the end, so no new index is drawn; those already running still
        // finish.
        shared.next.store(n);
      }
    }
  };
  // A caller that drains too finishes the loop even while every worker is busy elsewhere.
  const std::size_t helpers = std::min(threads_, n) - (caller_helps ? 1 : 0);
  {
    MutexLock lock(shared.mu);
    shared.running_helpers = helpers;
  }
  for (std::size_t k = 0; k < helpers; ++k) {
    asio::post(impl_->pool, [&shared, drain] {
      drain();
      MutexLock lock(shared.mu);
      if (--shared.running_helpers == 0) shared.done.notify_all();
    });
  }
  if (caller_helps) drain();
  // `shared` and `fn` are used by the helpers, so even after an error this must not return before
  // the last one is done.
  MutexLock lock(shared.mu);
  shared.done.wait(lock.native(), [&]() REQUIRES(shared.mu) { return shared.running_helpers == 0; });
  if (shared.error) std::rethrow_exception(shared.error);
}

}  // namespace quillmar::shell
