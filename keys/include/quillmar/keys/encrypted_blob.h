#pragma once
// The sealed value that key wraps and verify blobs travel as, and the Argon2id costs of a
// notebook record, as the records layer reads and writes them.
#include "quillmar/records/key_records.h"

namespace quillmar::keys {

using EncryptedBlob = records::EncryptedBlob;
using Argon2Params = records::Argon2ParamsInput;

inline bool same_blob(const EncryptedBlob& a, const EncryptedBlob& b) {
  return a.nonce == b.nonce && a.ciphertext == b.ciphertext;
}

}  // namespace quillmar::keys
