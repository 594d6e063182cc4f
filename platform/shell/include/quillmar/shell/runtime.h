#pragma once
// The asynchronous runtime: a task pool for command tasks and a larger blocking pool for
// file and database work, both asio thread pools; timers run on the task pool.
// Thread safety: all methods from any thread.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace quillmar::shell {

class Runtime final {
 public:
  Runtime(std::size_t task_threads, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `fn` as a task.
  void spawn(std::function<void()> fn) { asio::post(tasks_, std::move(fn)); }

  // Runs `fn` on the blocking pool and waits for its result (call from a task).
  template <class F>
  auto blocking(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    asio::post(blocking_, [t = std::make_shared<std::packaged_task<R()>>(std::move(task))] { (*t)(); });
    return fut.get();
  }

  // Starts `fn` on the blocking pool without waiting.
  void spawn_blocking(std::function<void()> fn) { asio::post(blocking_, std::move(fn)); }

  asio::thread_pool::executor_type task_executor() { return tasks_.get_executor(); }

  // Finishes queued work and joins the threads.
  void shutdown();

 private:
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

}  // namespace quillmar::shell
