/*
 * Turns a notebook id into its key text and then into key bytes, through the cache or by decoding,
 * as the caller's KeyBytesSource asks. The text is looked up first in every mode, because it is
 * also what the cache is searched by.
 */
#include "quillmar/resources/notebook_key.h"

#include "key_access.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/keys/wire_texts.h"

namespace quillmar::resources {

namespace {

Status unresolved() { return Status::NotFound(keys::kKeyUnresolved); }

}  // namespace

Result<crypto::SecretBytes> resolve_notebook_key_text(keys::NotebookKeyIndex& index,
                                                      const std::optional<std::string>& notebook_id) {
  QM_ASSIGN_OR_RETURN(auto text, detail::copy_key_text(index, notebook_id));
  if (!text) return unresolved();
  return std::move(*text);
}

Result<crypto::SecretBytes> decode_notebook_key_text(const crypto::SecretBytes& key_text) {
  auto bytes = crypto::decode_master_key_hex(crypto::as_text(key_text.view()));
  // Replaces the decoder's own message with one fixed text, whatever was wrong with the key.
  if (!bytes.ok()) return Status::InvalidArgument(std::string(kInvalidKeyFormat));
  return bytes;
}

Result<crypto::SecretBytes> resolve_notebook_key_bytes(NotebookKeyStates states,
                                                       const std::optional<std::string>& notebook_id,
                                                       KeyBytesSource source) {
  // A poisoned index fails here for every source; kCacheIgnoringPoison overlooks only a poisoned
  // cache.
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes text, resolve_notebook_key_text(states.index, notebook_id));
  switch (source) {
    case KeyBytesSource::kCache:
      return detail::cached_or_decoded(states.cache, text);
    case KeyBytesSource::kDirect:
      return decode_notebook_key_text(text);
    case KeyBytesSource::kCacheOnly:
    case KeyBytesSource::kCacheIgnoringPoison: {
      const bool ignore_poison = source == KeyBytesSource::kCacheIgnoringPoison;
      QM_ASSIGN_OR_RETURN(auto cached, detail::copy_cached_bytes(states.cache, text, ignore_poison));
      if (cached) return std::move(*cached);
      // On a cache miss the two modes part: kCacheOnly reports the key as unresolved, the other
      // decodes the text.
      if (!ignore_poison) return unresolved();
      return decode_notebook_key_text(text);
    }
  }
  return unresolved();
}

}  // namespace quillmar::resources
