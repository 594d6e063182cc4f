#pragma once
// Key lookup for the resource commands: notebook id -> registered key text (key index) ->
// key bytes (byte cache, or a fresh decode). Read-only: a decode after a miss does not
// fill the cache, and no key is ever added or dropped here.
//
// Locks: index first, released, then cache; never both at once and never across file
// work. Callers receive private, self-wiping copies, so revoking a key later cannot pull
// it out from under a call already running. Key material is never logged.
// Thread safety: any thread.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/records/result.h"

namespace quillmar::resources {

inline constexpr std::string_view kInvalidKeyFormat = "invalid_master_key_format";

// Where the key bytes come from once the key text is known.
enum class KeyBytesSource {
  kCache,                // the cached bytes, else the text decoded
  kCacheIgnoringPoison,  // as kCache, reading a poisoned cache all the same
  kCacheOnly,            // the cached bytes; a miss is refused, never decoded
  kDirect,               // the text decoded; the cache is not read
};

struct NotebookKeyStates {
  keys::NotebookKeyIndex& index;
  keys::MasterKeyBytesCache& cache;
};

// The key bytes of the notebook (their length is not checked here). Errors, by code:
//   NotFound "notebook_key_unresolved": no id, an unknown id, an empty key text, or for
//     kCacheOnly a key text the cache does not hold;
//   InvalidArgument "invalid_master_key_format": the key text does not decode;
//   Error "mutex poisoned: NotebookKeyIndex" / "mutex poisoned: MasterKeyBytesCache".
Result<crypto::SecretBytes> resolve_notebook_key_bytes(NotebookKeyStates states,
                                                       const std::optional<std::string>& notebook_id,
                                                       KeyBytesSource source);

// The first step alone, for a command that decodes later in a blocking job: a copy of the
// key text (its bytes), with the errors above but for the format.
Result<crypto::SecretBytes> resolve_notebook_key_text(keys::NotebookKeyIndex& index,
                                                      const std::optional<std::string>& notebook_id);

// The second step of kDirect: "invalid_master_key_format" when the text does not decode.
Result<crypto::SecretBytes> decode_notebook_key_text(const crypto::SecretBytes& key_text);

}  // namespace quillmar::resources
