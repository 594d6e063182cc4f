#include "quillmar/db/notebook_lock.h"

#include "quillmar/platform/path_locks.h"

namespace quillmar::db {
namespace {
os::PathLocks& notebook_locks() {
  // A guard holds its lock itself, so one may outlive the registry at exit.
  static os::PathLocks locks;
  return locks;
}
}  // namespace

std::shared_ptr<os::FairMutex> notebook_mutex(const std::string& notebook_path) {
  return notebook_locks().lock_for(notebook_path);
}

os::FairMutex::Guard acquire_notebook_lock(const std::string& notebook_path) {
  return os::FairMutex::acquire(notebook_mutex(notebook_path));
}

void acquire_notebook_lock_async(const std::string& notebook_path,
                                 std::function<void(os::FairMutex::Guard)> on_acquired) {
  os::FairMutex::acquire_async(notebook_mutex(notebook_path), std::move(on_acquired));
}

}  // namespace quillmar::db
