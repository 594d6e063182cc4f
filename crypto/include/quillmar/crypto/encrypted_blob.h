#pragma once
// EncryptedBlob: a value sealed with AES-256-GCM under a 32-byte key, carried inside JSON
// documents as hexadecimal text. `nonce` is the 12-byte nonce (24 digits); `ciphertext`
// is the ciphertext followed by its 16-byte tag (2 x (plain length + 16) digits).
// JSON form: {"nonce": "...", "ciphertext": "..."}, in that order; readers also accept
// the two-element array [nonce, ciphertext].
// Thread safety: pure functions; the nonce comes from the system random generator.

#include <string>
#include <string_view>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/json.h"
#include "quillmar/records/key_records.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

// The record type of the record layer; this header adds its cryptography.
using EncryptedBlob = records::EncryptedBlob;

// Seals with a fresh random nonce and no associated data. Errors: "key must be 32 bytes,
// got {n}", "encrypt error: {cipher text}".
Result<EncryptedBlob> encrypt_blob(ByteView plaintext, ByteView key);
// The same with associated data; such a blob opens only with that data
// (decrypt_blob_with_aad), never with decrypt_blob.
Result<EncryptedBlob> encrypt_blob_with_aad(ByteView plaintext, ByteView key, ByteView aad);

// Opens a blob made without associated data. Checks, in order: key length ("key must be
// 32 bytes, got {n}"), nonce hex ("hex decode error"), nonce length ("nonce must be 12
// bytes, got {n}"), ciphertext hex ("hex decode error"), authentication
// ("復号化に失敗しました（キーまたはデータが不正）"). The plaintext is wiped when released.
Result<SecretBytes> decrypt_blob(const EncryptedBlob& blob, ByteView key);
Result<SecretBytes> decrypt_blob_with_aad(const EncryptedBlob& blob, ByteView key, ByteView aad);

// {"nonce","ciphertext"} as an in-memory value (printed in key order by the value).
Json encrypted_blob_to_value(const EncryptedBlob& blob);
// Appends the compact object, nonce first; the stored texts are written unchanged.
void write_encrypted_blob_json(std::string& out, const EncryptedBlob& blob);
// Reads the object form (members by name) or the two-element array form with the record
// layer's reader; a missing member or a member that is not a string is its error.
Result<EncryptedBlob> encrypted_blob_from_value(const Json& value);
// The same from JSON text.
Result<EncryptedBlob> parse_encrypted_blob_json(std::string_view text);

}  // namespace quillmar::crypto
