/*
 * Decrypts note blobs in two ways that differ in how they report failure. decrypt_note_blob uses
 * the caller's key and returns errors as statuses, while decrypt_mirror_blob resolves the key
 * itself and reports most failures as a state word in a successful result.
 */
#include "quillmar/resources/note_data_crypto.h"

#include "quillmar/crypto/held_events_aad.h"
#include "quillmar/records/utf8.h"

namespace quillmar::resources {

namespace {

constexpr std::size_t kNotebookKeySize = 32;

Result<crypto::SecretBytes> open_for(const crypto::EncryptedBlob& blob, crypto::ByteView key,
                                     const std::optional<std::string>& notebook_id,
                                     const std::optional<std::string>& purpose) {
  // A blob sealed with associated data opens only with the same data, so the purpose and id must
  // match those used for sealing. An unknown purpose is refused before any decryption.
  if (!purpose) return crypto::decrypt_blob(blob, key);
  if (*purpose != kHeldEventsPurpose) return Status::InvalidArgument("unknown purpose");
  // The caller found the key through the id, so it is there; an empty one binds to "".
  return crypto::decrypt_blob_with_aad(blob, key, crypto::held_events_aad(notebook_id.value_or("")));
}

}  // namespace

Result<std::string> decrypt_note_blob(const crypto::EncryptedBlob& blob, crypto::ByteView key,
                                      const std::optional<std::string>& notebook_id,
                                      const std::optional<std::string>& purpose) {
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes plain, open_for(blob, key, notebook_id, purpose));
  const std::string_view text = crypto::as_text(plain.view());
  if (auto fault = records::find_utf8_fault(text)) {
    return Status::InvalidArgument("UTF-8 decode error: " + records::describe_utf8_fault(*fault));
  }
  return std::string(text);
}

Result<records::MirrorDecryptResult> decrypt_mirror_blob(const crypto::EncryptedBlob& blob,
                                                         const std::optional<std::string>& notebook_id,
                                                         NotebookKeyStates states) {
  const records::MirrorDecryptResult unavailable{"key_unavailable", std::nullopt};
  auto key = resolve_notebook_key_bytes(states, notebook_id, KeyBytesSource::kCacheIgnoringPoison);
  if (!key.ok()) {
    // Only this code becomes an error. A missing key or a key text that does not decode is an
    // ordinary "key_unavailable".
    if (key.status().code() == StatusCode::kError) return key.take_status();  // the poisoned index
    return unavailable;
  }
  // Checked before decrypting, so that a key of the wrong length is reported as "key_unavailable"
  // and not as a "corrupt" blob.
  if (key->size() != kNotebookKeySize) return unavailable;
  auto plain = crypto::decrypt_blob(blob, *key);
  // Bytes that are not text are wiped with the buffer that holds them.
  if (!plain.ok() || !records::is_valid_utf8(crypto::as_text(plain->view()))) {
    return records::MirrorDecryptResult{"corrupt", std::nullopt};
  }
  return records::MirrorDecryptResult{"ok", std::string(crypto::as_text(plain->view()))};
}

}  // namespace quillmar::resources
