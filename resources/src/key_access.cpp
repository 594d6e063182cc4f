#include "key_access.h"

#include <stdexcept>

#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/wipe.h"

namespace quillmar::resources::detail {

namespace {

crypto::SecretBytes to_crypto(const std::uint8_t* data, std::size_t n) {
  return crypto::SecretBytes(crypto::ByteView(data, n));
}

// The registry is keyed by plain text; this copy of it wipes itself.
keys::SecretText registry_text(const crypto::SecretBytes& key_text) {
  return keys::SecretText(std::string(crypto::as_text(key_text.view())));
}

}  // namespace

// keys/ throws its poisoned-lock stop as a std::runtime_error carrying the text.
Result<std::optional<crypto::SecretBytes>> copy_key_text(keys::NotebookKeyIndex& index,
                                                         const std::optional<std::string>& notebook_id) {
  try {
    auto text = keys::notebook_key_hex(index, notebook_id);
    if (!text) return std::optional<crypto::SecretBytes>();
    return std::optional(crypto::SecretBytes(crypto::as_bytes(text->str())));
  } catch (const std::runtime_error& e) {
    return Status::Error(e.what());
  }
}

Result<crypto::SecretBytes> cached_or_decoded(keys::MasterKeyBytesCache& cache, const crypto::SecretBytes& key_text) {
  try {
    auto bytes = keys::master_key_bytes(cache, registry_text(key_text).str());
    if (bytes.ok()) return to_crypto(bytes->data(), bytes->size());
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
                                                             const crypto::SecretBytes& key_text, bool ignore_poison) {
  const keys::SecretText text = registry_text(key_text);
  auto read = [&](keys::MasterKeyBytesCache::Map& map) {
    auto it = map.entries.find(text.str());
    if (it == map.entries.end()) return std::optional<crypto::SecretBytes>();
    return std::optional(to_crypto(it->second.key_bytes.data(), it->second.key_bytes.size()));
  };
  if (ignore_poison) return read(*cache.state.lock_ignoring_poison());
  auto map = cache.state.lock();
  if (!map.ok()) return map.take_status();
  return read(**map);
}

}  // namespace quillmar::resources::detail
