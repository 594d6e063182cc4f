/*
 * Each task counts the earlier tasks it must wait for, and each earlier one lists those waiting on
 * it. submit() builds these links under the lock, start() posts a task whose count is zero, and
 * finish() counts its followers down and starts those that reach zero.
 */
#include "path_order.h"

#include <algorithm>
#include <utility>

namespace quillmar::shell {

namespace {

// Whether `outer` is `inner` or one of the folders above it.
bool contains(const std::string& outer, const std::string& inner) {
  // The prefix must end at a slash: "/a" contains "/a/b" but not "/ab".
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || outer.ends_with('/') || inner[outer.size()] == '/';
}

}  // namespace

bool PathOrder::overlap(const std::string& a, const std::string& b) { return contains(a, b) || contains(b, a); }

void PathOrder::submit(std::vector<std::string> paths, bool changes, std::function<void()> fn) {
  Task* task = nullptr;
  {
    MutexLock l(mu_);
    pending_.push_back(Task{std::move(paths), changes, std::move(fn), 0, {}, {}});
    task = &pending_.back();
    task->at = std::prev(pending_.end());
    for (auto it = pending_.begin(); it != task->at; ++it) {
      if (!it->changes && !changes) continue;
      const bool overlaps = std::any_of(it->paths.begin(), it->paths.end(), [&](const std::string& p) {
        return std::any_of(task->paths.begin(), task->paths.end(), [&](const std::string& q) { return overlap(p, q); });
      });
      if (!overlaps) continue;
      it->after.push_back(task);
      ++task->waits;
    }
    // A waiting task is left to finish(), which starts it when its count drops to zero.
    if (task->waits != 0) return;
  }
  start(task);
}

void PathOrder::start(Task* task) {
  pool_.post([this, task] {
    // The tasks after this one go on even when it throws.
    struct Finish {
      PathOrder* order;
      Task* task;
      ~Finish() { order->finish(task); }
    } finish_after{this, task};
    task->fn();
  });
}

void PathOrder::finish(Task* task) {
  std::vector<Task*> ready;
  {
    MutexLock l(mu_);
    for (Task* next : task->after)
      if (--next->waits == 0) ready.push_back(next);
    // This destroys the task with its `after` list, so the ready ones are collected first.
    pending_.erase(task->at);
  }
  for (Task* next : ready) start(next);
}

}  // namespace quillmar::shell
