#pragma once
// The key-wrap lineage record ("keyWrapLineage" of a notebook info): which earlier wraps
// the current password or recovery wrap replaced, each entry authenticated by a MAC under
// a key derived from the master key. The back end only reads the record; the interface
// writes it. Thread safety: pure functions, apart from the key look-up of the two cores.
#include <optional>
#include <string>
#include <vector>

#include "quillmar/crypto/lineage_mac.h"
#include "quillmar/keys/encrypted_blob.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/records/json.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {

// The message, the MAC key and the chain rule are crypto's (lineage_mac.h).
using LineageVerdict = crypto::LineageMacVerdict;
const char* lineage_verdict_text(LineageVerdict v);

// Whether the newest info's current wrap of `kind` is `used`, descends from `main_wrap`,
// and `main_wrap` does not in turn descend from it.
bool wrap_descends_from_main(const std::string& kind, const std::optional<EncryptedBlob>& main_wrap,
                             const Json* main_lineage, const EncryptedBlob& used, const Json& newest_info);

// The cores of the two lineage commands. Errors: "invalid_key_wrap_lineage_field",
// "notebook_key_unresolved", "invalid_master_key_format", "invalid_master_key_length",
// the MAC's library failure.
// The MAC as 64 lower-case hex characters, or none when the entry has no message.
Result<std::optional<std::string>> compute_key_wrap_lineage_mac(NotebookKeyIndex& index, const std::string& notebook_id,
                                                                const Json& info, const std::string& field);
Result<LineageVerdict> check_key_wrap_lineage_mac(NotebookKeyIndex& index, const std::string& notebook_id,
                                                  const Json& info, const std::string& field);

}  // namespace quillmar::keys
