/*
 * Hands out one shared mutex per path, keyed by canonical form so that different spellings of a
 * file meet at the same lock.
 */
#include "quillmar/platform/path_locks.h"

#include "quillmar/platform/paths.h"

namespace quillmar::os {

std::string path_lock_key(const std::string& path) {
  auto canonical = canonicalize_lenient(path);
  return canonical.ok() ? *canonical : lexically_normal(path);
}

std::shared_ptr<FairMutex> PathLocks::lock_for(const std::string& path) {
  // Resolved before taking mu_, so slow file system calls hold up no other caller.
  std::string key = path_lock_key(path);
  MutexLock l(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<FairMutex>();
  return slot;
}

std::size_t PathLocks::size() const {
  MutexLock l(mu_);
  return locks_.size();
}

}  // namespace quillmar::os
