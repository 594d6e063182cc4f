#pragma once
// Key look-ups for the preservation and clone commands: a notebook reference's key text,
// the 32 bytes it decodes to, and the check that refuses a target that is the source or
// shares its key. Keys are held in SecretBytes, so every path wipes them on release.
// Thread safety: any thread; the key index mutex is held only for a look-up and copy.
#include <optional>
#include <string>
#include <utility>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/preserve_records.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {
struct NotebookKeyIndex;
}

namespace quillmar::preserve {

inline constexpr const char* kInvalidMasterKeyFormat = "invalid_master_key_format";
inline constexpr const char* kKeyCollision = "preserve_key_collision";
inline constexpr const char* kAbortedLocked = "aborted-locked";

using OptionalKeyText = std::optional<crypto::SecretBytes>;

// What `notebook_id` has registered as its key text; none when nothing (or an empty text)
// is there. A poisoned index answers "poisoned lock: another task failed inside".
Result<OptionalKeyText> registered_key_text(keys::NotebookKeyIndex& index, const std::string& notebook_id);
// Both ids, looked up while the index lock is held once.
Result<std::pair<OptionalKeyText, OptionalKeyText>> registered_key_texts(keys::NotebookKeyIndex& index,
                                                                         const std::string& first,
                                                                         const std::string& second);

// None for a plain reference (the index is still locked, so a poisoned one fails), the
// key text of an encrypted one, or "notebook_key_unresolved" (no entry, or an empty key).
Result<OptionalKeyText> resolve_notebook_key_for_ref(keys::NotebookKeyIndex& index, const records::NotebookRef& ref);

// The 32 key bytes of a key text; "invalid_master_key_format" for a text that is not hex
// or does not give exactly 32 bytes.
Result<crypto::SecretBytes> decode_master_key(crypto::ByteView key_text);

// The first failing rule: the destination id is the source's ("preserve_key_collision",
// whatever the encryption); a plain side passes; a missing key ("aborted-locked"); a key
// that does not decode (the source's first); equal key bytes ("preserve_key_collision").
Status check_preserve_keys(const records::NotebookRef& source, const std::string& dest_notebook_id, bool dest_encrypted,
                           const OptionalKeyText& source_key, const OptionalKeyText& dest_key);

}  // namespace quillmar::preserve
