#pragma once
// The only calls into keys/ that key resolution makes, so that a change of the key
// registry's types or of how it reports a poisoned lock is met here alone. A poisoned key
// lock comes back as "mutex poisoned: <state>", for callers to answer as their own error.
// Key texts cross this seam as crypto::SecretBytes holding the text's bytes.
// Thread safety: any thread.
#include <optional>
#include <string>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/records/result.h"

namespace quillmar::resources::detail {

// A copy of the notebook's key text; none for no id, an unknown id or an empty text.
Result<std::optional<crypto::SecretBytes>> copy_key_text(keys::NotebookKeyIndex& index,
                                                         const std::optional<std::string>& notebook_id);

// The cached bytes of the key text, else the text decoded (the cache is left as it is).
// Error: "invalid_master_key_format" (InvalidArgument) or the poisoned cache.
Result<crypto::SecretBytes> cached_or_decoded(keys::MasterKeyBytesCache& cache, const crypto::SecretBytes& key_text);

// A copy of the cached bytes of the key text, or none. With `ignore_poison` a poisoned
// cache is read all the same.
Result<std::optional<crypto::SecretBytes>> copy_cached_bytes(keys::MasterKeyBytesCache& cache,
                                                             const crypto::SecretBytes& key_text, bool ignore_poison);

}  // namespace quillmar::resources::detail
