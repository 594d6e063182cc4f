/*
 * Finds and erases cached keys by comparing their hex in constant time, entry by entry, and gives
 * each set of pins a random MAC key for its lifetime.
 */
#include "quillmar/keys/key_state.h"

#include <algorithm>

#include "quillmar/platform/random.h"

namespace quillmar::keys {

MasterKeyBytesCache::Entry* MasterKeyBytesCache::Map::find(crypto::ByteView key_hex) {
  for (Entry& e : entries) {
    if (crypto::constant_time_equal(e.key_hex, key_hex)) return &e;
  }
  return nullptr;
}

bool MasterKeyBytesCache::Map::erase(crypto::ByteView key_hex) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Entry& e) { return crypto::constant_time_equal(e.key_hex, key_hex); });
  if (it == entries.end()) return false;
  entries.erase(it);
  return true;
}

NotebookKeyPins::Pins::Pins() { os::random_bytes(pin_key.data(), pin_key.size()); }
// Wiped with the pins, which cannot be recomputed without it.
NotebookKeyPins::Pins::~Pins() { crypto::wipe(pin_key.data(), pin_key.size()); }

}  // namespace quillmar::keys
