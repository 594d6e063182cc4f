#pragma once
// PathOrder: runs functions on a ThreadPool as soon as no earlier one that touches an
// overlapping path is still queued or running, unless both only look (two reads of one
// file run at once; a read and a write keep their order). Two paths overlap when they are
// the same or one lies inside the other ("/a" and "/a/b"), so a folder's making or removal
// keeps its place against the calls on what it holds, and calls on unrelated paths run at
// once.
// Paths are compared as given (lexically normal absolute paths); "/" overlaps every path.
// Thread safety: submit() from any thread; the destructor only once nothing is queued or
// running (join the pool first).

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "quillmar/records/annotated_mutex.h"
#include "thread_pool.h"

namespace quillmar::shell {

class PathOrder final {
 public:
  explicit PathOrder(ThreadPool& pool) : pool_(pool) {}
  PathOrder(const PathOrder&) = delete;
  PathOrder& operator=(const PathOrder&) = delete;

  // Queues `fn`, which touches `paths` (none: it overlaps nothing) and changes them or not.
  void submit(std::vector<std::string> paths, bool changes, std::function<void()> fn);

  // Whether the paths `a` and `b` overlap.
  static bool overlap(const std::string& a, const std::string& b);

 private:
  struct Task {
    std::vector<std::string> paths;
    bool changes = true;
    std::function<void()> fn;
    std::size_t waits = 0;     // earlier overlapping tasks not yet finished
    std::vector<Task*> after;  // later overlapping tasks, waiting for this one
    std::list<Task>::iterator at;
  };
  void start(Task* task);
  void finish(Task* task);

  ThreadPool& pool_;
  Mutex mu_;
  std::list<Task> pending_ GUARDED_BY(mu_);  // queued or running, in the order submitted
};

}  // namespace quillmar::shell
