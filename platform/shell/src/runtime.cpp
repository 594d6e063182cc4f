#include "quillmar/shell/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <thread>

#include "quillmar/platform/fiber.h"
#include "quillmar/records/annotated_mutex.h"
#include "thread_pool.h"

namespace quillmar::shell {

struct Runtime::Pools {
  Pools(std::size_t task_threads, std::size_t blocking_threads) : tasks(task_threads), blocking(blocking_threads) {}

  // Timers wait on a loop of their own, started by the first pause; an expiry only posts
  // the task's next step to the task pool.
  void start_timers() {
    MutexLock l(timer_mu);
    if (timer_thread.joinable()) return;
    timers.restart();
    timer_work.emplace(timers.get_executor());
    timer_thread = std::thread([this] { timers.run(); });
  }
  // Lets the loop end once its pending timers have fired.
  void stop_timers() {
    std::thread t;
    {
      MutexLock l(timer_mu);
      timer_work.reset();
      t = std::move(timer_thread);
    }
    if (t.joinable()) t.join();
  }

  ThreadPool tasks;
  ThreadPool blocking;
  asio::io_context timers;
  Mutex timer_mu;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> timer_work GUARDED_BY(timer_mu);
  std::thread timer_thread GUARDED_BY(timer_mu);
};

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(task_threads, blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

namespace {

// How many jobs run in place are nested on this thread's own stack: each one continues its
// task inside the job's call, so a task that runs job after job in place would grow the
// stack without end; past the limit the job is handed off, which unwinds it.
thread_local int in_place_depth = 0;
constexpr int kMaxInPlaceDepth = 16;

__attribute__((noinline)) bool room_in_place() { return in_place_depth < kMaxInPlaceDepth; }

// Set while a task started by spawn_here runs on this thread: its blocking jobs run here.
// Read and set through functions that are not inlined, for the reason above.
thread_local bool jobs_run_here = false;

__attribute__((noinline)) bool runs_jobs_here() { return jobs_run_here; }
__attribute__((noinline)) bool set_jobs_run_here(bool on) {
  const bool was = jobs_run_here;
  jobs_run_here = on;
  return was;
}

}  // namespace

std::function<void()> Runtime::task_start(std::function<void()> fn) {
  ThreadPool& tasks = pools_->tasks;
  // A task that has stepped aside keeps the pool's work outstanding until it is done.
  tasks.hold();
  return [&tasks, fn = std::move(fn)]() mutable {
    os::run_fiber(
        [&tasks, fn = std::move(fn)] {
          struct Done {
            ThreadPool& pool;
            ~Done() { pool.release(); }
          } done{tasks};
          fn();
        },
        [&tasks](std::function<void()> step) { tasks.post(std::move(step)); });
  };
}

void Runtime::spawn(std::function<void()> fn) { pools_->tasks.post(task_start(std::move(fn))); }

void Runtime::spawn_at_blocking(std::function<void()> fn) {
  std::function<void()> start = task_start(std::move(fn));
  if (!pools_->blocking.post_if_free(start)) pools_->tasks.post(std::move(start));
}

void Runtime::spawn_here(std::function<void()> fn) {
  std::function<void()> start = task_start(std::move(fn));
  const bool was = set_jobs_run_here(true);
  start();
  set_jobs_run_here(was);
}

void Runtime::spawn_blocking(std::function<void()> fn) { pools_->blocking.post(std::move(fn)); }

void Runtime::run_blocking(std::function<void()> job) {
  if (pools_->blocking.on_pool_thread() || runs_jobs_here()) {
    // Already on a blocking thread (a task that began here, or went on here after a job),
    // or in a task started here by spawn_here: the job runs here, as a hand-off would have
    // it run on a thread of the blocking pool, without waking one.
    if (!os::in_fiber()) {
      job();
      return;
    }
    if (room_in_place()) {
      // Off the fiber's stack, on the thread's own, as any blocking job; the task goes on
      // here after it, as after a hand-off.
      os::wait_for_wake_here([&](os::Wake wake) {
        ++in_place_depth;
        job();
        wake();
        --in_place_depth;
      });
      return;
    }
  }
  // The task goes on on the blocking thread that ran its job: that thread is free then,
  // and a hand-back to the task pool would cost a thread wake-up on every database call.
  os::wait_for_wake_here([&](os::Wake wake) {
    pools_->blocking.post([&job, wake = std::move(wake)] {
      job();
      wake();
    });
  });
}

void Runtime::sleep_for(std::chrono::milliseconds delay) {
  pools_->start_timers();
  os::wait_for_wake([&](os::Wake wake) {
    auto timer = std::make_shared<asio::steady_timer>(pools_->timers, delay);
    timer->async_wait([timer, wake = std::move(wake)](const std::error_code&) { wake(); });
  });
}

void Runtime::shutdown() {
  // Tasks pausing on a timer are still outstanding, so the timers run until both pools are done.
  pools_->tasks.join();
  pools_->blocking.join();
  pools_->stop_timers();
}

}  // namespace quillmar::shell
