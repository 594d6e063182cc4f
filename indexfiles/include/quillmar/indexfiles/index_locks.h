#pragma once
// The managed state of the index, preference and operation-log files: one registry of
// per-folder locks for each file kind, and the cached recording switch of the operation
// log.
//
// Each registry is an os::PathLocks: one fair lock per canonical folder, shared by every
// command on that folder.
// These locks order this process only; another program's change to a file shows as a
// changed content tag.
// Thread safety: any thread.

#include <cstdint>
#include <string_view>

#include "quillmar/platform/path_locks.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::indexfiles {

using os::PathLocks;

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

  Mutex mu;
  std::uint8_t recording GUARDED_BY(mu) = kNotLoaded;
};

}  // namespace quillmar::indexfiles
