#pragma once
// Process-wide key state: unlocked notebook keys live here and nowhere on disk.
// Lock order: NotebookKeyIndex, then MasterKeyBytesCache, then NotebookKeyPins; all are
// released before any eviction, close, spool or drive routine runs. PendingRecoveryDisplay
// and KeyMismatchVerdicts are never held together with another key lock.
// Every key text and key byte held here is a SecretBytes, so it is wiped when it is
// replaced or dropped.
// Thread safety: poisonable locks; any thread.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/platform/mutex.h"

namespace quillmar::keys {

using crypto::SecretBytes;

// Key hex to its decoded bytes, so that readers need not decode it on every use. A few
// entries at most (one per unlocked key), so a list searched in constant time per entry
// keeps the key hex out of any map ordering.
struct MasterKeyBytesCache final {
  static constexpr std::string_view kStateName = "MasterKeyBytesCache";
  struct Entry {
    SecretBytes key_hex;
    SecretBytes key_bytes;
  };
  struct Map {
    std::vector<Entry> entries;
    // The entry of this key hex, or null.
    Entry* find(crypto::ByteView key_hex);
    // Removes (and so wipes) the entry of this key hex; false when there is none.
    bool erase(crypto::ByteView key_hex);
  };
  Poisonable<Map> state{"MasterKeyBytesCache"};
};

// Notebook id to its unlocked key (64 lower-case hex digits) and the windows holding it.
struct NotebookKeyIndex final {
  static constexpr std::string_view kStateName = "NotebookKeyIndex";
  struct Entry {
    SecretBytes key_hex;  // empty counts as no key
    std::set<std::string> holders;
  };
  struct Map {
    std::map<std::string, Entry> entries;
  };
  Poisonable<Map> state{"NotebookKeyIndex"};
};

// Binds each notebook id to the first key registered for it in this run. A pin is a
// keyed hash under a key drawn at start, so no key material is kept here.
struct NotebookKeyPins final {
  static constexpr std::string_view kStateName = "NotebookKeyPins";
  static constexpr std::size_t kMaxPins = 4096;
  struct Pins {
    Pins();
    Pins(const Pins&) = delete;
    Pins& operator=(const Pins&) = delete;
    ~Pins();
    std::map<std::string, std::array<std::uint8_t, 32>> pins;
    std::array<std::uint8_t, 32> pin_key{};
  };
  Poisonable<Pins> state{"NotebookKeyPins"};
};

// Notebook id to the proof that its database did not open with the registered key.
struct KeyMismatchVerdicts final {
  static constexpr std::string_view kStateName = "KeyMismatchVerdicts";
  struct Verdict {
    std::string notebook_path;
    std::int64_t recorded_mono_nanos = 0;
  };
  Poisonable<std::map<std::string, Verdict>> verdicts{"KeyMismatchVerdicts"};
};

// Recovery-key display texts parked for the one window instance that asked for them.
struct PendingRecoveryDisplay final {
  static constexpr std::string_view kStateName = "PendingRecoveryDisplay";
  struct Item {
    SecretBytes display;
    std::string window_label;
    std::string notebook_id;
    std::int64_t created_mono_nanos = 0;
    std::uint64_t seq = 0;
  };
  struct State {
    std::map<std::string, Item> items;
    std::map<std::string, std::vector<std::int64_t>> issue_times;
    std::uint64_t next_seq = 0;
  };
  Poisonable<State> state{"PendingRecoveryDisplay"};
};

}  // namespace quillmar::keys
