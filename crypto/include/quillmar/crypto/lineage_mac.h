#pragma once
// The MAC that authenticates a notebook's key-wrap lineage record ("keyWrapLineage" of
// `.notebookinfo`) under a key derived from the master key, and the chain rule it rests
// on. Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/json.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

// The earlier nonces of a wrap as its lineage value records them, or none when the
// value does not describe a well-formed chain ending at `nonce` (see the rules in the
// implementation). `lineage` may be null (absent).
std::optional<std::vector<std::string>> lineage_chain(const Json* lineage, std::string_view kind,
                                                      std::string_view nonce);

// The canonical text "v1\n{kind}\n{nonce}\n{ciphertext}\n{cur}\n{chain joined by ','}"
// of a document's lineage for `kind` ("password" or "recovery"), or none when the
// document does not hold a well-formed, lower-case-hex lineage for it.
std::optional<std::string> lineage_mac_message(const Json& document, std::string_view kind);

// HKDF-SHA256(master key, no salt, kLineageMacLabel). "invalid_master_key_length" for a
// key that is not 32 bytes.
Result<SecretBytes> derive_lineage_mac_key(ByteView master_key);

enum class LineageMacVerdict { kVerified, kUnauthenticated, kMismatch };

// Compares, in constant time, the kind's "mac" of the lineage with the HMAC-SHA256 of
// the canonical text. Unauthenticated when there is no message or no well-formed MAC.
// The errors are those of derive_lineage_mac_key and hmac_sha256.
Result<LineageMacVerdict> verify_lineage_mac(const Json& document, std::string_view kind, ByteView master_key);

}  // namespace quillmar::crypto
