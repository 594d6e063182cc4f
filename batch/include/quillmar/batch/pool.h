#pragma once
// The worker pool of a batch job: two threads built for one call, every item visited once
// in no set order, failures gathered as "<path>: <error>" lines, counts sent to the
// job's progress channel, and the cancel flag read before each item and once at the end.
// Thread safety: one call per job; the flag, counter and error list are shared safely.
#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/batch/batch_state.h"
#include "quillmar/batch/progress.h"
#include "quillmar/platform/faults.h"
#include "quillmar/records/result.h"
#include "quillmar/shell/runtime.h"

namespace quillmar::batch {

inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kPoolBuildFailed = "スレッドプール作成エラー: ";
// Reached by each item after its cancel check.
inline constexpr std::string_view kItemFaultPoint = "batch.item";
inline constexpr std::size_t kPoolThreads = 2;

// The texts of one job.
struct PoolTexts {
  std::string_view aggregate;        // "{}件の...に失敗:\n{}": the line count, then the lines
  std::string_view worker_poisoned;  // thrown by a worker that finds the error list poisoned
  std::string_view list_poisoned;    // thrown after the pool when the error list is poisoned
};

// One item's work by index: an error line ("<path>: <error>") on failure, none on success.
using PoolItemFn = std::function<std::optional<std::string>(std::size_t index)>;

// Steps of a job around its parallel phase, each optional.
struct PoolSteps {
  // Once the pool is built, before any item: its error ends the run (no item, no count).
  std::function<Status()> before_items;
  // Once every item is visited, before the cancel flag is read: a job's serial tail.
  std::function<void()> after_items;
};

// Runs the items on a pool of two threads. Ok; "CANCELLED" when `cancel` is set once the
// workers have stopped; the aggregate of the error lines; or the pool build failure. An
// item that throws ends the pool and is rethrown here once both threads have stopped.
Status run_pool_indexed(std::size_t count, const PoolItemFn& work, const std::atomic<bool>* cancel,
                        const ProgressSender& progress, const PoolTexts& texts, const PoolSteps& steps = {});

// The same over a list: `path_of` names an item in its error line, `work` answers its
// error text.
template <class Item, class Work, class PathOf>
Status run_pool(const std::vector<Item>& items, Work&& work, PathOf&& path_of, const std::atomic<bool>* cancel,
                const ProgressSender& progress, const PoolTexts& texts, const PoolSteps& steps = {}) {
  return run_pool_indexed(
      items.size(),
      [&](std::size_t i) -> std::optional<std::string> {
        Status s = os::fault_point(kItemFaultPoint);
        if (s.ok()) s = work(items[i]);
        if (s.ok()) return std::nullopt;
        return std::string(path_of(items[i])) + ": " + s.message();
      },
      cancel, progress, texts, steps);
}

// Clears the shared flag as a job starts its work (this also drops a request for a job
// running beside it).
inline void clear_cancel(BatchCancelState& state) { (void)state.cancel.exchange(false); }
// What cancel_batch_encrypt does.
inline void request_cancel(BatchCancelState& state) { (void)state.cancel.exchange(true); }

// Runs a job's blocking body on the runtime and then waits for its progress tasks in the
// order given, so that their last events precede the answer; when the blocking task itself
// failed, answers at once with `failure_prefix` and the failure's text.
template <class Body>
Status run_job_body(shell::Runtime& runtime, std::string_view failure_prefix,
                    std::initializer_list<const ProgressTask*> tasks, Body&& body) {
  bool task_failed = false;
  Status s = runtime.blocking_job(
      [&](const std::string& what) {
        task_failed = true;
        return Status::Error(std::string(failure_prefix) + what);
      },
      std::forward<Body>(body));
  if (!task_failed) {
    for (const ProgressTask* t : tasks) t->wait();
  }
  return s;
}

}  // namespace quillmar::batch
