#pragma once
// Note data and small JSON documents under a notebook's key, as EncryptedBlobs: opening a
// blob as text (ordinary note data, or the sealed held drive events bound to their notebook
// id), and opening a side document with a status in place of an error.
// Thread safety: free functions; the key states are read under their own locks.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/records/resource_records.h"
#include "quillmar/records/result.h"
#include "quillmar/resources/notebook_key.h"

namespace quillmar::resources {

// The one purpose a blob may be opened for besides ordinary note data.
inline constexpr std::string_view kHeldEventsPurpose = "winfsp-held-events";

// The blob's plaintext as text. With no purpose it is opened without associated data; with
// kHeldEventsPurpose (exact bytes) with held_events_aad of `notebook_id`. Errors, in order:
// "unknown purpose" (any other purpose, the empty one included), then the texts of
// decrypt_blob ("key must be 32 bytes, got {n}", "hex decode error", "nonce must be 12
// bytes, got {n}", "復号化に失敗しました（キーまたはデータが不正）"), then "UTF-8 decode error:
// {where}" for a plaintext that is not UTF-8.
Result<std::string> decrypt_note_blob(const crypto::EncryptedBlob& blob, crypto::ByteView key,
                                      const std::optional<std::string>& notebook_id,
                                      const std::optional<std::string>& purpose);

// Looks the key up itself (a poisoned cache is read all the same) and answers a status:
// "key_unavailable" (no key, a key text that does not decode, a key not 32 bytes),
// "corrupt" (the blob does not open, or its plaintext is not UTF-8: those bytes are wiped),
// "ok" with the text. The only error is a poisoned key index.
Result<records::MirrorDecryptResult> decrypt_mirror_blob(const crypto::EncryptedBlob& blob,
                                                         const std::optional<std::string>& notebook_id,
                                                         NotebookKeyStates states);

}  // namespace quillmar::resources
