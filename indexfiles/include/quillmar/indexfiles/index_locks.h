#pragma once
// The managed state of the index, preference and operation-log files: one registry of
// per-folder locks for each file kind, and the cached recording switch of the operation
// log.
//
// A registry maps a lock key (the folder's canonical path, see path_lock_key) to a
// FifoLock shared by every command on that folder. Entries are made on first use and
// kept for the life of the process. The registry's own mutex is held only while an entry
// is looked up or inserted, never while a FifoLock is awaited or held.
// These locks order this process only; another program's change to a file shows as a
// changed content tag.
// Thread safety: any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quillmar/indexfiles/fifo_lock.h"

namespace quillmar::indexfiles {

class PathLocks {
 public:
  PathLocks() = default;
  PathLocks(const PathLocks&) = delete;
  PathLocks& operator=(const PathLocks&) = delete;

  // The lock of `key`, created on first use. Never fails.
  std::shared_ptr<FifoLock> lock_for(const std::string& key);
  // How many keys have been used so far.
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<FifoLock>> locks_;  // guarded by mu_
};

// The key under which commands on `path` share one lock: its canonical path (links
// resolved), or `path` unchanged when it cannot be canonicalised.
std::string path_lock_key(const std::string& path);

struct PinIndexLocks final : PathLocks {
  static constexpr std::string_view kStateName = "PinIndexLocks";
};
struct OrderIndexLocks final : PathLocks {
  static constexpr std::string_view kStateName = "OrderIndexLocks";
};
struct MetaIndexLocks final : PathLocks {
  static constexpr std::string_view kStateName = "MetaIndexLocks";
};
struct VaultPrefsLocks final : PathLocks {
  static constexpr std::string_view kStateName = "VaultPrefsLocks";
};

// The recording switch of the operation log as last read from or written to its
// settings file. Every operation-log command holds `mu` for its whole run.
struct OpLogState final {
  static constexpr std::string_view kStateName = "OpLogState";
  static constexpr std::uint8_t kOff = 0;
  static constexpr std::uint8_t kOn = 1;
  static constexpr std::uint8_t kNotLoaded = 2;

  std::mutex mu;
  std::uint8_t recording = kNotLoaded;  // guarded by mu
};

}  // namespace quillmar::indexfiles
