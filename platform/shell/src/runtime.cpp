#include "quillmar/shell/runtime.h"

#include "quillmar/platform/fiber.h"
#include "thread_pool.h"

namespace quillmar::shell {

struct Runtime::Pools {
  Pools(std::size_t task_threads, std::size_t blocking_threads) : tasks(task_threads), blocking(blocking_threads) {}
  ThreadPool tasks;
  ThreadPool blocking;
};

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(task_threads, blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn) {
  ThreadPool& tasks = pools_->tasks;
  // A task that has stepped aside keeps the pool's work outstanding until it is done.
  tasks.hold();
  tasks.post([&tasks, fn = std::move(fn)]() mutable {
    os::run_fiber(
        [&tasks, fn = std::move(fn)] {
          struct Done {
            ThreadPool& pool;
            ~Done() { pool.release(); }
          } done{tasks};
          fn();
        },
        [&tasks](std::function<void()> step) { tasks.post(std::move(step)); });
  });
}

void Runtime::spawn_blocking(std::function<void()> fn) { pools_->blocking.post(std::move(fn)); }

void Runtime::run_blocking(std::function<void()> job) {
  os::wait_for_wake([&](os::Wake wake) {
    pools_->blocking.post([&job, wake = std::move(wake)] {
      job();
      wake();
    });
  });
}

void Runtime::shutdown() {
  pools_->tasks.join();
  pools_->blocking.join();
}

}  // namespace quillmar::shell
