#include "quillmar/batch/pool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/mutex.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/shell/parallel_pool.h"

namespace quillmar::batch {
namespace {

// One item on a pool thread: skipped once the flag is set, else worked, its failure
// recorded and its count sent.
void run_item(std::size_t i, const PoolItemFn& work, const std::atomic<bool>* cancel, const ProgressSender& progress,
              const PoolTexts& texts, std::atomic<std::uint64_t>& completed,
              Poisonable<std::vector<std::string>>& errors) {
  if (cancel != nullptr && cancel->load()) return;
  if (std::optional<std::string> line = work(i)) {
    auto g = errors.lock();
    if (!g.ok()) throw std::runtime_error(std::string(texts.worker_poisoned));
    (*g)->push_back(std::move(*line));
  }
  progress.send_next(completed);
}

}  // namespace

Status run_pool_indexed(std::size_t count, const PoolItemFn& work, const std::atomic<bool>* cancel,
                        const ProgressSender& progress, const PoolTexts& texts, const PoolSteps& steps) {
  // A pool of its own for each call, gone when the call ends.
  std::optional<shell::ParallelPool> pool;
  try {
    if (int err = os::fault_errno("batch.pool_build"); err != 0) throw std::system_error(err, std::generic_category());
    pool.emplace(kPoolThreads);
  } catch (const std::system_error& e) {
    return Status::Error(std::string(kPoolBuildFailed) + os::error_text(e.code().value()));
  }
  if (steps.before_items) QM_TRY(steps.before_items());
  std::atomic<std::uint64_t> completed{0};
  Poisonable<std::vector<std::string>> errors{"batch errors"};
  pool->for_each_index(
      count, [&](std::size_t i) { run_item(i, work, cancel, progress, texts, completed, errors); },
      /*caller_helps=*/false);
  pool.reset();
  if (steps.after_items) steps.after_items();

  // Read once, after every worker has stopped.
  if (cancel != nullptr && cancel->load()) return Status::Error(std::string(kCancelled));
  auto g = errors.lock();
  if (!g.ok()) throw std::runtime_error(std::string(texts.list_poisoned));
  const std::vector<std::string>& lines = **g;
  if (lines.empty()) return Status::Ok();
  return Status::Error(fmt::format(fmt::runtime(texts.aggregate), lines.size(), fmt::join(lines, "\n")));
}

}  // namespace quillmar::batch
