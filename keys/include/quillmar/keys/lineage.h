#pragma once
// The key-wrap lineage record ("keyWrapLineage" of a notebook info): which earlier wraps
// the current password or recovery wrap replaced, each entry authenticated by a MAC under
// a key derived from the master key. The back end only reads the record; the interface
// writes it. Thread safety: pure functions, apart from the key look-up of the two cores.
#include <optional>
#include <string>
#include <vector>

#include "quillmar/keys/encrypted_blob.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/keys/wipe.h"
#include "quillmar/records/json.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {

enum class LineageVerdict { kVerified, kUnauthenticated, kMismatch };
const char* lineage_verdict_text(LineageVerdict v);

// HKDF-SHA256 of the master key (no salt) with the lineage-MAC label; "invalid_master_key_length".
Result<SecretBytes> derive_lineage_mac_key(const SecretBytes& master_key);
// The six-line canonical message of kind `kind` ("password" or "recovery"), or none.
std::optional<std::string> lineage_mac_message(const Json& info, const std::string& kind);
Result<LineageVerdict> verify_lineage_mac(const Json& info, const std::string& kind, const SecretBytes& master_key);
// The ancestor list of the entry of `kind` whose "cur" is `nonce`, or none.
std::optional<std::vector<std::string>> lineage_chain(const Json* record, const std::string& kind,
                                                      const std::string& nonce);
// Whether the newest info's current wrap of `kind` is `used`, descends from `main_wrap`,
// and `main_wrap` does not in turn descend from it.
bool wrap_descends_from_main(const std::string& kind, const std::optional<EncryptedBlob>& main_wrap,
                             const Json* main_lineage, const EncryptedBlob& used, const Json& newest_info);

// The cores of the two lineage commands. Errors: "invalid_key_wrap_lineage_field",
// "notebook_key_unresolved", "invalid_master_key_format", "invalid_master_key_length".
// The MAC as 64 lower-case hex characters, or none when the entry has no message.
Result<std::optional<std::string>> compute_key_wrap_lineage_mac(NotebookKeyIndex& index, const std::string& notebook_id,
                                                                const Json& info, const std::string& field);
Result<LineageVerdict> check_key_wrap_lineage_mac(NotebookKeyIndex& index, const std::string& notebook_id,
                                                  const Json& info, const std::string& field);

}  // namespace quillmar::keys
