#pragma once
// Process-wide key state: unlocked notebook keys live here and nowhere on disk.
// Lock order: NotebookKeyIndex before MasterKeyBytesCache; both are released before any
// eviction, close, spool or drive routine runs.
// Thread safety: poisonable locks; any thread.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "quillmar/platform/mutex.h"

namespace quillmar::keys {

// Notebook key (64 hex digits) to its 32 key bytes; entries are zeroed when released.
struct MasterKeyBytesCache final {
  static constexpr std::string_view kStateName = "MasterKeyBytesCache";
  Poisonable<std::map<std::string, std::array<std::uint8_t, 32>>> entries{"MasterKeyBytesCache"};
};

// Notebook id to its unlocked key and the window labels holding it.
struct NotebookKeyIndex final {
  static constexpr std::string_view kStateName = "NotebookKeyIndex";
  struct Entry {
    std::string key_hex;
    std::set<std::string> holders;
  };
  Poisonable<std::map<std::string, Entry>> entries{"NotebookKeyIndex"};
};

// A session pin key drawn at start and the pins of notebook keys.
struct NotebookKeyPins final {
  static constexpr std::string_view kStateName = "NotebookKeyPins";
  NotebookKeyPins();
  std::array<std::uint8_t, 32> pin_key{};
  Poisonable<std::map<std::string, std::array<std::uint8_t, 32>>> pins{"NotebookKeyPins"};
};

// Notebook path to the notebook id and moment (wall ms) a key mismatch was found.
struct KeyMismatchVerdicts final {
  static constexpr std::string_view kStateName = "KeyMismatchVerdicts";
  struct Verdict {
    std::string notebook_id;
    std::int64_t at_ms = 0;
  };
  Poisonable<std::map<std::string, Verdict>> verdicts{"KeyMismatchVerdicts"};
};

// Recovery keys waiting to be shown, by token.
struct PendingRecoveryDisplay final {
  static constexpr std::string_view kStateName = "PendingRecoveryDisplay";
  struct Pending {
    std::string recovery_key;
    std::string window;
    std::int64_t created_mono_ms = 0;
  };
  Poisonable<std::map<std::string, Pending>> pending{"PendingRecoveryDisplay"};
};

}  // namespace quillmar::keys
