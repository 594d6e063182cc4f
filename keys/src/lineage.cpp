/*
 * Decides whether a wrapped key descends from the one main holds, and computes or checks a MAC
 * over a notebook's wrap lineage. The descent check works on the wraps and JSON alone. Both MAC
 * functions first go through registered_key, so they fail with an error unless the field is
 * password or recovery and the notebook's key is registered.
 */
#include "quillmar/keys/lineage.h"

#include <algorithm>

#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/keys/key_registry.h"
#include "quillmar/keys/wire_texts.h"

namespace quillmar::keys {
namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  // Points into obj, so it is valid only while obj lives unchanged.
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

bool is_kind(const std::string& k) { return k == "password" || k == "recovery"; }

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Result<SecretBytes> registered_key(NotebookKeyIndex& index, const std::string& notebook_id, const std::string& field) {
  // Refused before the registry is locked or a key decoded.
  if (!is_kind(field)) return Status::Error("invalid_key_wrap_lineage_field");
  QM_ASSIGN_OR_RETURN(std::optional<SecretBytes> hex, notebook_key_hex(index, notebook_id));
  if (!hex) return Status::Error(kKeyUnresolved);
  return crypto::decode_master_key_hex(crypto::as_text(*hex));
}

}  // namespace

const char* lineage_verdict_text(LineageVerdict v) {
  switch (v) {
    case LineageVerdict::kVerified:
      return "verified";
    case LineageVerdict::kMismatch:
      return "mismatch";
    default:
      return "unauthenticated";
  }
}

bool wrap_descends_from_main(const std::string& kind, const std::optional<EncryptedBlob>& main_wrap,
                             const Json* main_lineage, const EncryptedBlob& used, const Json& newest_info) {
  if (!main_wrap || main_wrap->nonce.empty()) return false;
  // Main's own wrap is not its descendant.
  if (same_blob(*main_wrap, used)) return false;
  const Json* enc = member(newest_info, "encryption");
  // For kind password this reads password_wrapped_key under encryption.
  const Json* wrap = enc != nullptr ? member(*enc, (kind + "_wrapped_key").c_str()) : nullptr;
  if (wrap == nullptr) return false;
  const std::string* nonce = string_member(*wrap, "nonce");
  const std::string* ct = string_member(*wrap, "ciphertext");
  // The wrap in use has to be exactly the one in the newest info, by nonce and ciphertext.
  if (nonce == nullptr || *nonce != used.nonce || ct == nullptr || *ct != used.ciphertext) return false;
  auto a_new = crypto::lineage_chain(member(newest_info, "keyWrapLineage"), kind, used.nonce);
  // With main at nonce A and the used wrap at B, B's chain must contain A. If main's own chain
  // from A also lists B, the order is contradictory and the answer is false; a main without a
  // chain raises no such objection.
  if (!a_new || !contains(*a_new, main_wrap->nonce)) return false;
  auto a_main = crypto::lineage_chain(main_lineage, kind, main_wrap->nonce);
  if (!a_main) return true;
  return !contains(*a_main, used.nonce);
}

Result<std::optional<std::string>> compute_key_wrap_lineage_mac(NotebookKeyIndex& index, const std::string& notebook_id,
                                                                const Json& info, const std::string& field) {
  QM_ASSIGN_OR_RETURN(SecretBytes key, registered_key(index, notebook_id, field));
  QM_ASSIGN_OR_RETURN(SecretBytes mac_key, crypto::derive_lineage_mac_key(key));
  auto message = crypto::lineage_mac_message(info, field);
  // An empty optional means the info yields no message for this field; a missing key has already
  // returned an error.
  if (!message) return std::optional<std::string>();
  QM_ASSIGN_OR_RETURN(crypto::Mac mac, crypto::hmac_sha256(mac_key, crypto::as_bytes(*message)));
  return std::optional<std::string>(crypto::encode_hex(mac));
}

Result<LineageVerdict> check_key_wrap_lineage_mac(NotebookKeyIndex& index, const std::string& notebook_id,
                                                  const Json& info, const std::string& field) {
  QM_ASSIGN_OR_RETURN(SecretBytes key, registered_key(index, notebook_id, field));
  return crypto::verify_lineage_mac(info, field, key);
}

}  // namespace quillmar::keys
