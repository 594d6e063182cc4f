/*
 * Fetches key texts and key bytes from the key registry and returns them as owned copies, with
 * status codes that callers can branch on.
 */
#include "key_access.h"

#include "quillmar/keys/key_registry.h"

namespace quillmar::resources::detail {

Result<std::optional<crypto::SecretBytes>> copy_key_text(keys::NotebookKeyIndex& index,
                                                         const std::optional<std::string>& notebook_id) {
  return keys::notebook_key_hex(index, notebook_id);
}

Result<crypto::SecretBytes> cached_or_decoded(keys::MasterKeyBytesCache& cache, const crypto::SecretBytes& key_text) {
  auto bytes = keys::master_key_bytes(cache, crypto::as_text(key_text.view()));
  if (bytes.ok()) return std::move(*bytes);
  // Any other refusal (a poisoned cache) passes through as it is.
  if (bytes.status().message() == "invalid_master_key_format") {
    return Status::InvalidArgument(bytes.status().message());
  }
  return Status::Error(bytes.status().message());
}

Result<std::optional<crypto::SecretBytes>> copy_cached_bytes(keys::MasterKeyBytesCache& cache,
                                                             const crypto::SecretBytes& key_text, bool ignore_poison) {
  auto read = [&](keys::MasterKeyBytesCache::Map& map) {
    const auto* entry = map.find(key_text.view());
    if (entry == nullptr) return std::optional<crypto::SecretBytes>();
    // Copies the bytes while the lock is still held, since `entry` points into the guarded map;
    // both calls below run this before their lock goes.
    return std::optional(crypto::SecretBytes(entry->key_bytes.view()));
  };
  if (ignore_poison) return read(*cache.state.lock_ignoring_poison());
  auto map = cache.state.lock();
  if (!map.ok()) return map.take_status();
  return read(**map);
}

}  // namespace quillmar::resources::detail
