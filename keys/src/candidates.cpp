/*
 * Decides which of several stored key wraps may unlock a notebook, tries them with one wrapping
 * key, and registers the master key of an accepted wrap that opens. Wraps come in two lists:
 * accept wraps, which must first pass the lineage filter to count, and check-only wraps, which can
 * show that a password or recovery key fits but hand out no key. The filter must run before the
 * search, since the search trusts the list it gets. Indexes returned to the caller refer to its
 * own lists, so the filter carries each wrap's original position along.
 */
#include "quillmar/keys/candidates.h"

#include <algorithm>

#include "quillmar/crypto/encrypted_blob.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/crypto/lineage_mac.h"
#include "quillmar/keys/lineage.h"
#include "quillmar/keys/unlock.h"
#include "quillmar/keys/wire_texts.h"

namespace quillmar::keys {
namespace {

// A missing list contains nothing, so a negated test on a missing chain is true.
bool contains(const std::optional<std::vector<std::string>>& list, const std::string& s) {
  return list && std::find(list->begin(), list->end(), s) != list->end();
}

const Json* json_or_null(const std::optional<Json>& v) { return v ? &*v : nullptr; }

}  // namespace

// Without recheck data nothing passes. Otherwise a wrap must be the main wrap or descend from it.
// Say the main wrap has nonce "a" and no chain: a wrap "b" whose chain holds "a" passes, but if
// the main chain held "b", then "b" would be an ancestor and is refused.
std::vector<AcceptedWrap> filter_accept_candidates_by_lineage(
    const std::string& kind, const std::vector<EncryptedBlob>& accept,
    const std::optional<records::KeyWrapLineageRecheck>& recheck) {
  std::vector<AcceptedWrap> out;
  if (!recheck) return out;
  const auto& main_wrap = recheck->main_wrap;
  std::optional<std::vector<std::string>> m;
  if (main_wrap) m = crypto::lineage_chain(json_or_null(recheck->main_lineage), kind, main_wrap->nonce);
  for (std::size_t i = 0; i < accept.size(); ++i) {
    const EncryptedBlob& w = accept[i];
    bool pass = false;
    if (main_wrap && same_blob(*main_wrap, w)) {
      pass = true;
    } else if (recheck->accept_lineages.size() != accept.size()) {
      // Lineages are paired with wraps by position, so when the counts differ no pairing can be
      // relied on and only the main wrap itself still passes.
      pass = false;
    } else {
      auto l = crypto::lineage_chain(json_or_null(recheck->accept_lineages[i]), kind, w.nonce);
      if (!l) {
        // A wrap without a chain passes only for the recovery kind, and only while the main side
        // has no chain either; a password wrap always needs one.
        pass = kind == "recovery" && !m;
      } else {
        // The empty-nonce test keeps an empty main nonce from matching an empty chain entry.
        pass = main_wrap && !main_wrap->nonce.empty() && contains(l, main_wrap->nonce) && !contains(m, w.nonce);
      }
    }
    if (pass) out.push_back({i, w});
  }
  return out;
}

// Accepted wraps are tried first, so a key that opens wraps in both lists yields the accepted one.
// The index counts within the list that matched, so it must be read together with the second flag.
// Nothing opened gives the default outcome.
CandidateOutcome find_opening_candidate(const SecretBytes& wrapping_key, const std::vector<AcceptedWrap>& accepted,
                                        const std::vector<EncryptedBlob>& check_only,
                                        const EncryptedBlob& verify_blob) {
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (auto key = open_key_wrap(wrapping_key, accepted[i].wrap, verify_blob)) {
      return {true, true, i, crypto::encode_hex_secret(*key)};
    }
  }
  for (std::size_t i = 0; i < check_only.size(); ++i) {
    // The opened key is dropped here; the outcome says only which wrap fitted.
    if (open_key_wrap(wrapping_key, check_only[i], verify_blob)) return {true, false, i, std::nullopt};
  }
  return {};
}

Result<CandidateOutcome> unwrap_candidates_by_password(const std::string& salt_hex, const SecretBytes& password,
                                                       const Argon2Params& params, const EncryptedBlob& verify_blob,
                                                       const std::vector<AcceptedWrap>& accepted,
                                                       const std::vector<EncryptedBlob>& check_only) {
  QM_ASSIGN_OR_RETURN(SecretBytes wrapping, derive_password_kek(salt_hex, password, params));
  return find_opening_candidate(wrapping, accepted, check_only, verify_blob);
}

Result<CandidateOutcome> unwrap_candidates_by_recovery_key(const SecretBytes& display, const EncryptedBlob& verify_blob,
                                                           const std::vector<AcceptedWrap>& accepted,
                                                           const std::vector<EncryptedBlob>& check_only) {
  QM_ASSIGN_OR_RETURN(SecretBytes recovery, recovery_key_from_display(display));
  return find_opening_candidate(recovery, accepted, check_only, verify_blob);
}

// Registers the key only for an accepted wrap. If the filter kept accept wraps 0 and 2 and the
// second of them opened, outcome index 1 is translated back to 2. A check-only match succeeds with
// a false flag and leaves the key state alone.
Result<records::CandidateUnlockResult> finish_candidate_unlock(KeyState keys, const std::string& notebook_id,
                                                               const std::string& window,
                                                               const std::vector<AcceptedWrap>& accepted,
                                                               CandidateOutcome outcome,
                                                               const std::string& wrong_key_text) {
  if (!outcome.opened) return Status::Error(wrong_key_text);
  if (!outcome.from_accept) return records::CandidateUnlockResult{false, static_cast<std::uint32_t>(outcome.index)};
  if (outcome.index >= accepted.size() || !outcome.key_hex) return Status::Error(wrong_key_text);
  QM_TRY(register_notebook_key(keys, notebook_id, crypto::as_text(*outcome.key_hex), window));
  return records::CandidateUnlockResult{true, static_cast<std::uint32_t>(accepted[outcome.index].accept_index)};
}

// An empty result means the key could not be derived; otherwise there is one slot per candidate,
// empty where decryption failed, so positions still match the candidates. No verify blob is
// consulted.
std::vector<std::optional<SecretBytes>> unwrap_password_candidates(const std::string& salt_hex,
                                                                   const SecretBytes& password,
                                                                   const Argon2Params& params,
                                                                   const std::vector<EncryptedBlob>& candidates) {
  std::vector<std::optional<SecretBytes>> out;
  auto key = derive_password_kek(salt_hex, password, params);
  if (!key.ok()) return out;
  for (const auto& c : candidates) {
    auto plain = crypto::decrypt_blob(c, *key);
    if (plain.ok())
      out.emplace_back(std::move(plain).value());
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

// Finds the first result equal to the key already registered for the notebook. No match is a
// success holding no index, while a notebook without a key is an error.
Result<std::optional<std::size_t>> match_registered_candidate(NotebookKeyIndex& index, const std::string& notebook_id,
                                                              const std::vector<std::optional<SecretBytes>>& results) {
  QM_ASSIGN_OR_RETURN(std::optional<SecretBytes> hex, notebook_key_hex(index, notebook_id));
  if (!hex) return Status::Error(kKeyUnresolved);
  QM_ASSIGN_OR_RETURN(SecretBytes registered, crypto::decode_master_key_hex(crypto::as_text(*hex)));
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i] && crypto::constant_time_equal(*results[i], registered)) return std::optional<std::size_t>(i);
  }
  return std::optional<std::size_t>();
}

Result<records::SupersededCheckResult> superseded_check_and_register(
    KeyState keys, const std::string& window, const std::string& notebook_id, const std::string& kind,
    const SecretBytes& key, const EncryptedBlob& verify_blob, const std::vector<EncryptedBlob>& accept,
    const std::vector<EncryptedBlob>& check_only, const std::optional<records::KeyWrapLineageRecheck>& recheck,
    const records::KeyWrapNewestCheck& newest, bool allow_superseded, const std::string& wrong_key_text) {
  auto passing = filter_accept_candidates_by_lineage(kind, accept, recheck);
  CandidateOutcome outcome = find_opening_candidate(key, passing, check_only, verify_blob);
  if (!outcome.opened) return Status::Error(wrong_key_text);
  if (!outcome.from_accept) {
    return records::SupersededCheckResult{false, static_cast<std::uint32_t>(outcome.index), false};
  }
  std::size_t p = passing[outcome.index].accept_index;
  std::size_t n = newest.index;
  // This also proves that n is a valid index into accept, which the use of accept[n] below relies
  // on.
  bool newest_passed =
      std::any_of(passing.begin(), passing.end(), [&](const AcceptedWrap& w) { return w.accept_index == n; });
  bool superseded = false;
  // The opened wrap is superseded only if another, newer wrap passed the filter, descends from the
  // main wrap, and carries a lineage MAC that verifies under the master key just opened.
  if (p != n && newest_passed && recheck &&
      wrap_descends_from_main(kind, recheck->main_wrap, json_or_null(recheck->main_lineage), accept[n], newest.info)) {
    QM_ASSIGN_OR_RETURN(SecretBytes master, crypto::decode_master_key_hex(crypto::as_text(*outcome.key_hex)));
    auto verdict = crypto::verify_lineage_mac(newest.info, kind, master);
    superseded = verdict.ok() && *verdict == crypto::LineageMacVerdict::kVerified;
  }
  auto index = static_cast<std::uint32_t>(p);
  // Returning before registration leaves the key unregistered, so the caller can call again with
  // allow_superseded set.
  if (superseded && !allow_superseded) return records::SupersededCheckResult{false, index, true};
  QM_TRY(register_notebook_key(keys, notebook_id, crypto::as_text(*outcome.key_hex), window));
  return records::SupersededCheckResult{true, index, superseded};
}

}  // namespace quillmar::keys
