#pragma once
// The asynchronous runtime: a task pool for command tasks and a larger blocking pool for
// file and database work. Each task runs as a fiber: while it waits for a blocking job
// (or a fair lock) it steps aside and its thread runs other tasks, so slow jobs such as
// key derivations never hold the task threads. Timers wait on a thread of their own,
// started by the first pause; the paused task goes on on the task pool. Both pools start their threads on demand, up to
// the counts given: a thread is started only when work arrives while every started one is busy, so start-up pays for
// none. A blocking job asked for on a blocking thread (by a task going on there, or by another job) runs in place
// rather than waking another thread. Thread safety: all methods from any thread.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillmar/platform/executor.h"
#include "quillmar/records/result.h"

namespace quillmar::shell {

// How a command whose blocking task failed begins its answer, before the failure's text:
// the batch jobs' variant and the common one.
inline constexpr std::string_view kBlockingFailedBatch = "spawn_blocking エラー: ";
inline constexpr std::string_view kBlockingFailedCommon = "spawn_blocking error: ";

class Runtime final : public os::Executor {
 public:
  Runtime(std::size_t task_threads, std::size_t blocking_threads);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> fn) override;
  // spawn(fn), except that the task's first step runs on a free blocking thread when there
  // is one: for a command task that goes straight to a blocking job, which then runs on
  // that same thread, sparing a hand-off. With no blocking thread free it starts as spawn.
  void spawn_at_blocking(std::function<void()> fn);
  // Runs `fn` as a task on the calling thread until it ends or first steps aside; its later
  // steps go to the task pool. Until then the blocking jobs it asks for run here as well,
  // as on a blocking thread: for a caller, such as an input thread, whose thread has
  // nothing else to do while the task runs.
  void spawn_here(std::function<void()> fn);
  void spawn_blocking(std::function<void()> fn) override;
  void run_blocking(std::function<void()> job) override;

  // Runs `fn` (returning Status or Result<T>) on the blocking pool and answers its result.
  // A job that ends by an exception answers `on_failure(description)`, the description
  // being the exception's text.
  template <class F, class OnFailure>
  requires std::is_invocable_r_v<Status, OnFailure, const std::string&>
  auto blocking_job(OnFailure&& on_failure, F&& fn) -> std::invoke_result_t<F> {
    std::string what;
    try {
      return blocking(std::forward<F>(fn));
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    return on_failure(what);
  }
  // The same, a failed job answering `failure_prefix` followed by its description.
  template <class F>
  auto blocking_job(std::string_view failure_prefix, F&& fn) -> std::invoke_result_t<F> {
    return blocking_job(
        [failure_prefix](const std::string& what) { return Status::Error(std::string(failure_prefix) + what); },
        std::forward<F>(fn));
  }

  // Pauses the calling task for `delay` (a timer of the runtime): the task steps aside
  // and holds no thread meanwhile. Outside a task the calling thread sleeps.
  void sleep_for(std::chrono::milliseconds delay);

  // Finishes queued work, waits for every task still waiting, and joins the threads.
  void shutdown();

 private:
  struct Pools;
  // The first step of a task running `fn`, its hold on the task pool taken.
  std::function<void()> task_start(std::function<void()> fn);
  std::unique_ptr<Pools> pools_;
};

}  // namespace quillmar::shell
