#pragma once
// Candidate key-wrap unlocking: which of the wraps the interface found may unlock
// (`accept`, filtered by their lineage) and which only tell that the password or recovery
// key is an old one (`checkOnly`); the first wrap that opens and is proven by the verify
// blob decides. Thread safety: pure functions apart from the key state passed in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/keys/encrypted_blob.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/records/key_records.h"

namespace quillmar::keys {

struct AcceptedWrap {
  std::size_t accept_index = 0;  // position in `accept`
  EncryptedBlob wrap;
};
// The `accept` wraps whose lineage lets them unlock, in order.
std::vector<AcceptedWrap> filter_accept_candidates_by_lineage(
    const std::string& kind, const std::vector<EncryptedBlob>& accept,
    const std::optional<records::KeyWrapLineageRecheck>& recheck);

struct CandidateOutcome {
  bool opened = false;
  bool from_accept = false;
  std::size_t index = 0;               // within the accepted list, or within `checkOnly`
  std::optional<SecretBytes> key_hex;  // only for a wrap from the accepted list
};
CandidateOutcome find_opening_candidate(const SecretBytes& wrapping_key, const std::vector<AcceptedWrap>& accepted,
                                        const std::vector<EncryptedBlob>& check_only, const EncryptedBlob& verify_blob);

// Argon2id once, then the candidates; "hex decode error" or the Argon2 texts.
Result<CandidateOutcome> unwrap_candidates_by_password(const std::string& salt_hex, const SecretBytes& password,
                                                       const Argon2Params& params, const EncryptedBlob& verify_blob,
                                                       const std::vector<AcceptedWrap>& accepted,
                                                       const std::vector<EncryptedBlob>& check_only);
// "リカバリーキーの形式が正しくありません", "リカバリーキーは32バイトである必要があります".
Result<CandidateOutcome> unwrap_candidates_by_recovery_key(const SecretBytes& display, const EncryptedBlob& verify_blob,
                                                           const std::vector<AcceptedWrap>& accepted,
                                                           const std::vector<EncryptedBlob>& check_only);

// Maps the outcome back to `accept` positions and registers an accepted key for `window`.
// `wrong_key_text` when nothing opened; the registration refusals otherwise.
Result<records::CandidateUnlockResult> finish_candidate_unlock(KeyState keys, const std::string& notebook_id,
                                                               const std::string& window,
                                                               const std::vector<AcceptedWrap>& accepted,
                                                               CandidateOutcome outcome,
                                                               const std::string& wrong_key_text);

// Opens every candidate under the password key (no verify blob); none for each that fails.
std::vector<std::optional<SecretBytes>> unwrap_password_candidates(const std::string& salt_hex,
                                                                   const SecretBytes& password,
                                                                   const Argon2Params& params,
                                                                   const std::vector<EncryptedBlob>& candidates);
// The position of the first candidate equal to the notebook's registered key, or none.
// "notebook_key_unresolved", "invalid_master_key_format".
Result<std::optional<std::size_t>> match_registered_candidate(NotebookKeyIndex& index, const std::string& notebook_id,
                                                              const std::vector<std::optional<SecretBytes>>& results);

// The superseded check: like candidate unlocking, but a passing wrap older than the newest
// one (`newest.index` of `accept`, whose info `newest.info` vouches by a verified lineage
// MAC that it replaced the main wrap) is reported superseded and, unless
// `allow_superseded`, not registered.
Result<records::SupersededCheckResult> superseded_check_and_register(
    KeyState keys, const std::string& window, const std::string& notebook_id, const std::string& kind,
    const SecretBytes& key, const EncryptedBlob& verify_blob, const std::vector<EncryptedBlob>& accept,
    const std::vector<EncryptedBlob>& check_only, const std::optional<records::KeyWrapLineageRecheck>& recheck,
    const records::KeyWrapNewestCheck& newest, bool allow_superseded, const std::string& wrong_key_text);

}  // namespace quillmar::keys
