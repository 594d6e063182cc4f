#include "quillmar/keys/lineage.h"

#include <algorithm>

#include "crypto_adapter.h"
#include "quillmar/keys/key_registry.h"

namespace quillmar::keys {
namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

bool version_one(const Json& record) {
  const Json* v = member(record, "v");
  return v != nullptr && v->is_number() && v->get<double>() == 1.0;
}

bool lower_hex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_kind(const std::string& k) { return k == "password" || k == "recovery"; }

// The ancestor list of an entry (step shared by the message and the chain).
std::optional<std::vector<std::string>> ancestors_of(const Json& entry) {
  const Json* anc = member(entry, "ancestors");
  const Json* prev = member(entry, "prev");
  if (anc != nullptr && !anc->is_array()) return std::nullopt;
  if (anc != nullptr && !anc->empty()) {
    std::vector<std::string> out;
    for (const auto& e : *anc) {
      if (!e.is_string() || e.get_ref<const std::string&>().empty()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    if (prev != nullptr && !(prev->is_string() && prev->get_ref<const std::string&>() == out.front())) {
      return std::nullopt;
    }
    return out;
  }
  if (prev == nullptr || !prev->is_string() || prev->get_ref<const std::string&>().empty()) return std::nullopt;
  return std::vector<std::string>{prev->get<std::string>()};
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Result<SecretBytes> registered_key(NotebookKeyIndex& index, const std::string& notebook_id, const std::string& field) {
  if (!is_kind(field)) return Status::Error("invalid_key_wrap_lineage_field");
  auto hex = notebook_key_hex(index, notebook_id);
  if (!hex) return Status::Error("notebook_key_unresolved");
  auto key = cipher::decode_hex(hex->str());
  if (!key.ok()) return Status::Error("invalid_master_key_format");
  return key;
}

std::string mac_hex(const SecretBytes& mac_key, const std::string& message) {
  std::uint8_t mac[32];
  cipher::hmac_sha256(mac_key.data(), mac_key.size(), reinterpret_cast<const std::uint8_t*>(message.data()),
                      message.size(), mac);
  return cipher::encode_hex(mac, sizeof mac);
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

Result<SecretBytes> derive_lineage_mac_key(const SecretBytes& master_key) {
  if (master_key.size() != 32) return Status::Error("invalid_master_key_length");
  return cipher::hkdf_sha256(master_key, cipher::kLineageMacLabel, 32);
}

std::optional<std::string> lineage_mac_message(const Json& info, const std::string& kind) {
  if (!is_kind(kind)) return std::nullopt;
  const Json* lineage = member(info, "keyWrapLineage");
  if (lineage == nullptr || !lineage->is_object() || !version_one(*lineage)) return std::nullopt;
  const Json* enc = member(info, "encryption");
  if (enc == nullptr || !enc->is_object()) return std::nullopt;
  const Json* wrap = member(*enc, (kind + "_wrapped_key").c_str());
  if (wrap == nullptr || !wrap->is_object()) return std::nullopt;
  const std::string* nonce = string_member(*wrap, "nonce");
  const std::string* ct = string_member(*wrap, "ciphertext");
  if (nonce == nullptr || nonce->empty() || ct == nullptr || ct->empty()) return std::nullopt;
  const Json* entry = member(*lineage, kind.c_str());
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const std::string* cur = string_member(*entry, "cur");
  if (cur == nullptr || *cur != *nonce) return std::nullopt;
  auto anc = ancestors_of(*entry);
  if (!anc || contains(*anc, *nonce)) return std::nullopt;
  if (!lower_hex(*nonce) || !lower_hex(*ct) || !lower_hex(*cur)) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < anc->size(); ++i) {
    if (!lower_hex((*anc)[i])) return std::nullopt;
    if (i > 0) joined += ',';
    joined += (*anc)[i];
  }
  return "v1\n" + kind + "\n" + *nonce + "\n" + *ct + "\n" + *cur + "\n" + joined;
}

Result<LineageVerdict> verify_lineage_mac(const Json& info, const std::string& kind, const SecretBytes& master_key) {
  QM_ASSIGN_OR_RETURN(SecretBytes mac_key, derive_lineage_mac_key(master_key));
  auto message = lineage_mac_message(info, kind);
  if (!message) return LineageVerdict::kUnauthenticated;
  const std::string* stored = string_member(*member(*member(info, "keyWrapLineage"), kind.c_str()), "mac");
  if (stored == nullptr || stored->size() != 64 || !lower_hex(*stored)) return LineageVerdict::kUnauthenticated;
  std::string computed = mac_hex(mac_key, *message);
  return cipher::equal_constant_time(computed, *stored) ? LineageVerdict::kVerified : LineageVerdict::kMismatch;
}

std::optional<std::vector<std::string>> lineage_chain(const Json* record, const std::string& kind,
                                                      const std::string& nonce) {
  if (nonce.empty() || record == nullptr || !record->is_object() || !version_one(*record)) return std::nullopt;
  const Json* entry = member(*record, kind.c_str());
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const std::string* cur = string_member(*entry, "cur");
  if (cur == nullptr || *cur != nonce) return std::nullopt;
  auto anc = ancestors_of(*entry);
  if (!anc || contains(*anc, nonce)) return std::nullopt;
  return anc;
}

bool wrap_descends_from_main(const std::string& kind, const std::optional<EncryptedBlob>& main_wrap,
                             const Json* main_lineage, const EncryptedBlob& used, const Json& newest_info) {
  if (!main_wrap || main_wrap->nonce.empty()) return false;
  if (same_blob(*main_wrap, used)) return false;
  const Json* enc = member(newest_info, "encryption");
  const Json* wrap = enc != nullptr ? member(*enc, (kind + "_wrapped_key").c_str()) : nullptr;
  if (wrap == nullptr) return false;
  const std::string* nonce = string_member(*wrap, "nonce");
  const std::string* ct = string_member(*wrap, "ciphertext");
  if (nonce == nullptr || *nonce != used.nonce || ct == nullptr || *ct != used.ciphertext) return false;
  auto a_new = lineage_chain(member(newest_info, "keyWrapLineage"), kind, used.nonce);
  if (!a_new || !contains(*a_new, main_wrap->nonce)) return false;
  auto a_main = lineage_chain(main_lineage, kind, main_wrap->nonce);
  if (!a_main) return true;
  return !contains(*a_main, used.nonce);
}

Result<std::optional<std::string>> compute_key_wrap_lineage_mac(NotebookKeyIndex& index, const std::string& notebook_id,
                                                                const Json& info, const std::string& field) {
  QM_ASSIGN_OR_RETURN(SecretBytes key, registered_key(index, notebook_id, field));
  QM_ASSIGN_OR_RETURN(SecretBytes mac_key, derive_lineage_mac_key(key));
  auto message = lineage_mac_message(info, field);
  if (!message) return std::optional<std::string>();
  return std::optional<std::string>(mac_hex(mac_key, *message));
}

Result<LineageVerdict> check_key_wrap_lineage_mac(NotebookKeyIndex& index, const std::string& notebook_id,
                                                  const Json& info, const std::string& field) {
  QM_ASSIGN_OR_RETURN(SecretBytes key, registered_key(index, notebook_id, field));
  return verify_lineage_mac(info, field, key);
}

}  // namespace quillmar::keys
