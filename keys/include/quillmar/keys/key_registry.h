#pragma once
// Registering unlocked notebook keys for windows, attaching and detaching windows, the
// look-ups every key user calls, and the wholesale wipes.
//
// Every routine takes the key locks in the order NotebookKeyIndex, MasterKeyBytesCache,
// NotebookKeyPins (a prefix of it) and releases them before it runs the eviction cascade.
// A poisoned key lock stops the operation with the error "mutex poisoned: <type>" and
// changes nothing (only notebook_key_registered answers no instead); nothing throws.
// Key texts and key bytes are handed out as SecretBytes. Thread safety: any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/keys/eviction.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {

struct KeyState {
  NotebookKeyIndex& index;
  MasterKeyBytesCache& cache;
  NotebookKeyPins& pins;
};

// Registers a proven key (hex, any even length) for `window`. Errors: "invalid_key_format",
// "notebook_key_mismatch" (another key text or another pin for the id),
// "notebook_key_pin_limit". On an error nothing changes.
Status register_notebook_key(KeyState keys, const std::string& notebook_id, std::string_view key_hex,
                             const std::string& window);

// Registers a freshly created key that must be new to the process: refuses with
// "notebook_key_already_registered" when the id has an entry or a pin, and with
// "notebook_key_pin_limit" when 4096 pins are held.
Status register_created_key(KeyState keys, const std::string& notebook_id, const SecretBytes& key,
                            const std::string& window);

// Adds `window` to the holders of a registered key; fails closed when there is none.
Status attach_window_key(NotebookKeyIndex& index, const std::string& notebook_id, const std::string& window);

// Removes `window` from the holders; the last holder leaving evicts the key, after which
// the preservation sessions are marked and the eviction cascade runs for the notebook.
Status detach_window_key(NotebookKeyIndex& index, MasterKeyBytesCache& cache, const EvictionTargets& targets,
                         const std::string& notebook_id, const std::string& window);

// Removes the notebook's key whatever its holders and runs the cascade; true if removed.
Result<bool> revoke_notebook_key(NotebookKeyIndex& index, MasterKeyBytesCache& cache, const EvictionTargets& targets,
                                 const std::string& notebook_id);

// For a destroyed window: the notebooks whose last holder it was, already evicted from the
// index and cache. The caller runs the cascade for them.
Result<std::vector<std::string>> release_window_keys(NotebookKeyIndex& index, MasterKeyBytesCache& cache,
                                                     const std::string& window);

struct KeyHolders {
  std::string notebook_id;
  std::vector<std::string> labels;  // sorted
};
// Only "main" may ask ("notebook_key_holders: main only"); sorted by notebook id.
Result<std::vector<KeyHolders>> list_key_holders(NotebookKeyIndex& index, const std::string& window);

// Drops the cached bytes of the notebook's key; the key stays registered.
// "notebook_key_unresolved" when no key is registered.
Status drop_master_key_bytes(NotebookKeyIndex& index, MasterKeyBytesCache& cache,
                             const std::optional<std::string>& notebook_id);

// A copy of the notebook's key hex (wiped when released); none when absent, null or empty.
Result<std::optional<SecretBytes>> notebook_key_hex(NotebookKeyIndex& index,
                                                    const std::optional<std::string>& notebook_id);
// Whether the index has an entry for the id; no on a poisoned lock.
bool notebook_key_registered(NotebookKeyIndex& index, const std::string& notebook_id);
// The key bytes for a key hex: from the cache, else decoded (readers never fill the cache).
// "invalid_master_key_format" for a key hex that does not decode.
Result<SecretBytes> master_key_bytes(MasterKeyBytesCache& cache, std::string_view key_hex);

// Empties the cache, wiping every entry; the number removed.
Result<std::size_t> clear_master_key_cache(MasterKeyBytesCache& cache);
// Page load of "main": every key and the cache wiped; pins stay. The caller runs the
// cascade for all notebooks.
Status wipe_all_notebook_keys(NotebookKeyIndex& index, MasterKeyBytesCache& cache);

}  // namespace quillmar::keys
