#include "quillmar/shell/runtime.h"

#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "quillmar/platform/fiber.h"

namespace quillmar::shell {

struct Runtime::Pools {
  Pools(std::size_t task_threads, std::size_t blocking_threads) : tasks(task_threads), blocking(blocking_threads) {}
  asio::thread_pool tasks;
  asio::thread_pool blocking;
};

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(task_threads, blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn) {
  asio::post(pools_->tasks, [this, fn = std::move(fn)]() mutable {
    // A task that has stepped aside keeps the pool running until it is done.
    auto tracked = asio::prefer(pools_->tasks.get_executor(), asio::execution::outstanding_work.tracked);
    os::run_fiber(std::move(fn), [tracked](std::function<void()> step) { asio::post(tracked, std::move(step)); });
  });
}

void Runtime::spawn_blocking(std::function<void()> fn) { asio::post(pools_->blocking, std::move(fn)); }

void Runtime::run_blocking(std::function<void()> job) {
  os::wait_for_wake([&](os::Wake wake) {
    asio::post(pools_->blocking, [&job, wake = std::move(wake)] {
      job();
      wake();
    });
  });
}

void Runtime::sleep_for(std::chrono::milliseconds delay) {
  os::wait_for_wake([&](os::Wake wake) {
    auto timer = std::make_shared<asio::steady_timer>(pools_->tasks, delay);
    timer->async_wait([timer, wake = std::move(wake)](const std::error_code&) { wake(); });
  });
}

void Runtime::shutdown() {
  pools_->tasks.join();
  pools_->blocking.join();
}

}  // namespace quillmar::shell
