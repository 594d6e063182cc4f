#include "quillmar/db/notebook_lock.h"

#include <map>

#include "quillmar/db/note_db_pool.h"
#include "quillmar/platform/paths.h"

namespace quillmar::db {

FairMutex::Guard FairMutex::lock(const std::shared_ptr<FairMutex>& m) {
  std::unique_lock l(m->mu_);
  if (!m->held_ && m->waiters_.empty()) {
    m->held_ = true;
    return Guard(m);
  }
  bool mine = false;
  std::condition_variable cv;
  m->waiters_.push_back([&] {
    mine = true;
    cv.notify_one();
  });
  cv.wait(l, [&] { return mine; });
  return Guard(m);
}

void FairMutex::lock_async(const std::shared_ptr<FairMutex>& m, std::function<void(Guard)> on_acquired) {
  {
    std::lock_guard l(m->mu_);
    if (m->held_ || !m->waiters_.empty()) {
      m->waiters_.push_back([m, fn = std::move(on_acquired)]() mutable {
        // Runs under mu_ in unlock(); the handler itself runs after the lock is handed over.
        auto handler = std::move(fn);
        m->pending_async_ = [m, handler = std::move(handler)]() mutable { handler(Guard(m)); };
      });
      return;
    }
    m->held_ = true;
  }
  on_acquired(Guard(m));
}

void FairMutex::unlock() {
  std::function<void()> run_after;
  {
    std::lock_guard l(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next();  // ownership passes straight to the next waiter; held_ stays true
    run_after = std::exchange(pending_async_, nullptr);
  }
  if (run_after) run_after();
}

namespace {
std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<FairMutex>>& registry() {
  static auto* m = new std::map<std::string, std::shared_ptr<FairMutex>>();
  return *m;
}
}  // namespace

std::shared_ptr<FairMutex> notebook_mutex(const std::string& notebook_path) {
  auto key = notebook_key(notebook_path);
  std::string k = key.ok() ? *key : os::lexically_normal(notebook_path);
  std::lock_guard l(registry_mutex());
  auto& slot = registry()[k];
  if (!slot) slot = std::make_shared<FairMutex>();
  return slot;
}

FairMutex::Guard acquire_notebook_lock(const std::string& notebook_path) {
  return FairMutex::lock(notebook_mutex(notebook_path));
}

void acquire_notebook_lock_async(const std::string& notebook_path, std::function<void(FairMutex::Guard)> on_acquired) {
  FairMutex::lock_async(notebook_mutex(notebook_path), std::move(on_acquired));
}

}  // namespace quillmar::db
