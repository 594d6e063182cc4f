#pragma once
// PathLocks: one FairMutex per folder, keyed by the folder's canonical path, so two
// spellings of one folder (a link, "a/./b") wait on the same lock. Entries are made on
// first use and kept for the life of the registry. The registry's own mutex is held only
// while an entry is looked up, never while a lock is awaited or held.
// Thread safety: any thread.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "quillmar/platform/fair_mutex.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::os {

// The key under which callers on `path` share one lock: the canonical path of its
// longest existing part with the rest appended, or its lexical form when even that fails.
std::string path_lock_key(const std::string& path);

class PathLocks {
 public:
  PathLocks() = default;
  PathLocks(const PathLocks&) = delete;
  PathLocks& operator=(const PathLocks&) = delete;

  // The lock of the folder `path` names, created on first use. Never fails.
  std::shared_ptr<FairMutex> lock_for(const std::string& path);
  // Waits for that lock and holds it until the guard goes.
  FairMutex::Guard acquire(const std::string& path) { return FairMutex::acquire(lock_for(path)); }
  // How many folders have been locked so far.
  std::size_t size() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<FairMutex>> locks_ GUARDED_BY(mu_);
};

}  // namespace quillmar::os
