#include "key_access.h"

#include <stdexcept>

#include "quillmar/keys/key_registry.h"

namespace quillmar::resources::detail {

namespace {

crypto::SecretBytes to_crypto(const keys::SecretBytes& bytes) {
  return crypto::SecretBytes(crypto::ByteView(bytes.data(), bytes.size()));
}

}  // namespace

// keys/ throws its poisoned-lock stop as a std::runtime_error carrying the text.
Result<std::optional<keys::SecretText>> copy_key_text(keys::NotebookKeyIndex& index,
                                                      const std::optional<std::string>& notebook_id) {
  try {
    return keys::notebook_key_hex(index, notebook_id);
  } catch (const std::runtime_error& e) {
    return Status::Error(e.what());
  }
}

Result<crypto::SecretBytes> cached_or_decoded(keys::MasterKeyBytesCache& cache, const std::string& key_text) {
  try {
    auto bytes = keys::master_key_bytes(cache, key_text);
    if (bytes.ok()) return to_crypto(*bytes);
    // Any other refusal (a poisoned cache answered as a value) passes through as it is.
    if (bytes.status().message() == "invalid_master_key_format") {
      return Status::InvalidArgument(bytes.status().message());
    }
    return Status::Error(bytes.status().message());
  } catch (const std::runtime_error& e) {
    return Status::Error(e.what());
  }
}

Result<std::optional<crypto::SecretBytes>> copy_cached_bytes(keys::MasterKeyBytesCache& cache,
                                                             const std::string& key_text, bool ignore_poison) {
  auto read = [&](keys::MasterKeyBytesCache::Map& map) {
    auto it = map.entries.find(key_text);
    if (it == map.entries.end()) return std::optional<crypto::SecretBytes>();
    return std::optional(crypto::SecretBytes(crypto::ByteView(it->second.key_bytes)));
  };
  if (ignore_poison) return read(*cache.state.lock_ignoring_poison());
  auto map = cache.state.lock();
  if (!map.ok()) return map.take_status();
  return read(**map);
}

}  // namespace quillmar::resources::detail
