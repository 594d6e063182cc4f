#pragma once
// Per-file locks of the index and preference files, and the operation-log switch.
// Thread safety: any thread.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quillmar/platform/mutex.h"

namespace quillmar::indexfiles {

// A map from file path to that file's own lock.
class FileLocks {
 public:
  explicit FileLocks(std::string what) : locks_(std::move(what)) {}
  // The lock of `path` (created on first use), or "mutex poisoned: ...".
  Result<std::shared_ptr<std::mutex>> lock_for(const std::string& path);

 private:
  Poisonable<std::map<std::string, std::shared_ptr<std::mutex>>> locks_;
};

struct PinIndexLocks final : FileLocks {
  static constexpr std::string_view kStateName = "PinIndexLocks";
  PinIndexLocks() : FileLocks("PinIndexLocks") {}
};
struct OrderIndexLocks final : FileLocks {
  static constexpr std::string_view kStateName = "OrderIndexLocks";
  OrderIndexLocks() : FileLocks("OrderIndexLocks") {}
};
struct MetaIndexLocks final : FileLocks {
  static constexpr std::string_view kStateName = "MetaIndexLocks";
  MetaIndexLocks() : FileLocks("MetaIndexLocks") {}
};
struct VaultPrefsLocks final : FileLocks {
  static constexpr std::string_view kStateName = "VaultPrefsLocks";
  VaultPrefsLocks() : FileLocks("VaultPrefsLocks") {}
};

// The recording switch of the operation log.
struct OpLogState final {
  static constexpr std::string_view kStateName = "OpLogState";
  enum class Switch { kNotLoaded, kOff, kOn };
  Poisonable<Switch> recording{"OpLogState", Switch::kNotLoaded};
};

}  // namespace quillmar::indexfiles
