/*
 * Checks that the recorded history of a wrapped key was written by a holder of the master key.
 * lineage_mac_message reads the document and, with the help of lineage_chain, builds one exact
 * text from the wrapped key and its earlier nonces. verify_lineage_mac computes an HMAC over that
 * text with a key derived from the master key and compares it with the stored one. A document that
 * breaks a rule on the way produces no text and counts as unauthenticated.
 */
#include "quillmar/crypto/lineage_mac.h"

#include <algorithm>

#include "quillmar/crypto/format_constants.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/crypto/key_derivation.h"

namespace quillmar::crypto {

namespace {

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool is_version_one(const Json* v) {
  if (v == nullptr || !v->is_number()) return false;
  // Compared as a double, so 1 and 1.0 both pass, while the string "1" was refused above.
  return v->get<double>() == 1.0;
}

const std::string* string_of(const Json* v) {
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// Returns the earlier nonces in stored order, or nothing if the entry does not belong to `nonce`.
// With cur "c3", prev "b2" and ancestors ["b2","a1"] the result is b2, a1. With ancestors absent
// or empty, it is b2 alone.
std::optional<std::vector<std::string>> lineage_chain(const Json* lineage, std::string_view kind,
                                                      std::string_view nonce) {
  if (nonce.empty() || lineage == nullptr || !lineage->is_object()) return std::nullopt;
  if (!is_version_one(member(*lineage, "v"))) return std::nullopt;
  const Json* entry = member(*lineage, kind);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const std::string* cur = string_of(member(*entry, "cur"));
  if (cur == nullptr || *cur != nonce) return std::nullopt;
  std::vector<std::string> chain;
  const Json* ancestors = member(*entry, "ancestors");
  const Json* prev = member(*entry, "prev");
  // A value of another type, null included, is refused and does not fall back to prev.
  if (ancestors != nullptr && !ancestors->is_array()) return std::nullopt;
  if (ancestors != nullptr && !ancestors->empty()) {
    for (const Json& element : *ancestors) {
      if (!element.is_string() || element.get_ref<const std::string&>().empty()) return std::nullopt;
      chain.push_back(element.get<std::string>());
    }
    // prev may be absent here, but if present it must repeat the first ancestor, so the two
    // records cannot disagree.
    if (prev != nullptr && (!prev->is_string() || prev->get_ref<const std::string&>() != chain.front())) {
      return std::nullopt;
    }
  } else {
    const std::string* p = string_of(prev);
    if (p == nullptr || p->empty()) return std::nullopt;
    chain.push_back(*p);
  }
  // A nonce listed as its own ancestor would turn the history into a loop.
  if (std::find(chain.begin(), chain.end(), nonce) != chain.end()) return std::nullopt;
  return chain;
}

// The text is the input of the MAC, so changing a byte of its layout invalidates stored MACs. For
// kind "password", nonce "c3", ciphertext "ff" and the chain b2, a1, the lines are v1, password,
// c3, ff, c3 and "b2,a1".
std::optional<std::string> lineage_mac_message(const Json& document, std::string_view kind) {
  if (kind != "password" && kind != "recovery") return std::nullopt;
  const Json* lineage = member(document, "keyWrapLineage");
  if (lineage == nullptr || !lineage->is_object() || !is_version_one(member(*lineage, "v"))) return std::nullopt;
  const Json* encryption = member(document, "encryption");
  if (encryption == nullptr || !encryption->is_object()) return std::nullopt;
  const Json* wrap = member(*encryption, std::string(kind) + "_wrapped_key");
  if (wrap == nullptr || !wrap->is_object()) return std::nullopt;
  const std::string* nonce = string_of(member(*wrap, "nonce"));
  const std::string* ciphertext = string_of(member(*wrap, "ciphertext"));
  if (nonce == nullptr || ciphertext == nullptr || nonce->empty() || ciphertext->empty()) return std::nullopt;
  const Json* entry = member(*lineage, kind);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const std::string* cur = string_of(member(*entry, "cur"));
  if (cur == nullptr || *cur != *nonce) return std::nullopt;
  auto chain = lineage_chain(lineage, kind, *nonce);
  if (!chain) return std::nullopt;
  // Lower-case hex cannot contain the newline or comma used as separators, so two different sets
  // of fields cannot join into the same text.
  if (!lower_hex(*nonce) || !lower_hex(*ciphertext) || !lower_hex(*cur)) return std::nullopt;
  std::string joined;
  for (const std::string& element : *chain) {
    if (element.empty() || !lower_hex(element)) return std::nullopt;
    if (!joined.empty()) joined += ',';
    joined += element;
  }
  return "v1\n" + std::string(kind) + "\n" + *nonce + "\n" + *ciphertext + "\n" + *cur + "\n" + joined;
}

Result<SecretBytes> derive_lineage_mac_key(ByteView master_key) {
  if (master_key.size() != kDerivedKeySize) return Status::InvalidArgument("invalid_master_key_length");
  // The label gives this key a value of its own, apart from file keys derived from the same master
  // key.
  Result<SecretBytes> key = hkdf_sha256(master_key, {}, as_bytes(kLineageMacLabel));
  if (!key.ok()) return Status::Error("lineage key derivation failed");
  return key;
}

// A wrong key length is an error even if the document has no MAC. kMismatch is returned only when
// a well-formed MAC was compared and differed.
Result<LineageMacVerdict> verify_lineage_mac(const Json& document, std::string_view kind, ByteView master_key) {
  QM_ASSIGN_OR_RETURN(SecretBytes mac_key, derive_lineage_mac_key(master_key));
  std::optional<std::string> message = lineage_mac_message(document, kind);
  if (!message) return LineageMacVerdict::kUnauthenticated;
  // Needs no null checks: a message exists only if both of these objects were found.
  const Json* entry = member(*member(document, "keyWrapLineage"), kind);
  const std::string* mac_text = string_of(member(*entry, "mac"));
  if (mac_text == nullptr || mac_text->size() != 64 || !lower_hex(*mac_text))
    return LineageMacVerdict::kUnauthenticated;
  HexDecoded stored = decode_hex_zeroizing(*mac_text);
  if (!stored.ok()) return LineageMacVerdict::kUnauthenticated;
  QM_ASSIGN_OR_RETURN(Mac computed, hmac_sha256(mac_key, as_bytes(*message)));
  const bool equal = constant_time_equal(computed, stored.bytes->view());
  wipe(computed.data(), computed.size());
  return equal ? LineageMacVerdict::kVerified : LineageMacVerdict::kMismatch;
}

}  // namespace quillmar::crypto
