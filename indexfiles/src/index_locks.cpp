/*
 * Keeps a map from key text to a shared FIFO lock, created on first request.
 */
#include "quillmar/indexfiles/index_locks.h"

#include "quillmar/platform/paths.h"

namespace quillmar::indexfiles {

std::shared_ptr<FifoLock> PathLocks::lock_for(const std::string& key) {
  // `mu_` covers only the lookup; callers wait for the returned lock without blocking other
  // lookups.
  std::lock_guard l(mu_);
  auto& lock = locks_[key];
  if (!lock) lock = std::make_shared<FifoLock>();
  return lock;
}

std::size_t PathLocks::size() const {
  std::lock_guard l(mu_);
  return locks_.size();
}

std::string path_lock_key(const std::string& path) {
  auto canonical = os::canonicalize(path);
  return canonical.ok() ? *canonical : path;
}

}  // namespace quillmar::indexfiles
