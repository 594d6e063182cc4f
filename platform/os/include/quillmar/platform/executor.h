#pragma once
// Executor: where work runs, for the libraries that start tasks and blocking jobs without
// knowing the application shell. Tasks are short command steps; blocking jobs are file,
// database and key-derivation work on a larger pool of their own.
// Thread safety: all methods from any thread.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillmar::os {

class Executor {
 public:
  virtual ~Executor() = default;

  // Starts `fn` as a task.
  virtual void spawn(std::function<void()> fn) = 0;
  // Starts `fn` on the blocking pool without waiting.
  virtual void spawn_blocking(std::function<void()> fn) = 0;
  // Runs `job` on the blocking pool and returns once it has run; a task steps aside
  // meanwhile instead of holding its thread. `job` must not throw.
  virtual void run_blocking(std::function<void()> job) = 0;

  // `fn` on the blocking pool; its result, or its exception rethrown here. `fn` may refer
  // to the caller's locals: they live until it has run.
  template <class F>
  auto blocking(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::exception_ptr failed;
    if constexpr (std::is_void_v<R>) {
      run_blocking([&] {
        try {
          fn();
        } catch (...) {
          failed = std::current_exception();
        }
      });
      if (failed) std::rethrow_exception(failed);
    } else {
      std::optional<R> out;
      run_blocking([&] {
        try {
          out.emplace(fn());
        } catch (...) {
          failed = std::current_exception();
        }
      });
      if (failed) std::rethrow_exception(failed);
      return std::move(*out);
    }
  }
};

}  // namespace quillmar::os
