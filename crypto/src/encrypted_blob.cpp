/*
 * Encrypts bytes into a pair of hex strings, nonce and ciphertext, and turns such a pair back into
 * plaintext when given the same key and associated data. The blob functions all pass through seal
 * and open, which draw or decode the nonce and own the buffers. gcm_seal and gcm_open do the same
 * cipher work on raw bytes, with nonce and output memory supplied by the caller.
 */
#include "quillmar/crypto/encrypted_blob.h"

#include "aes_gcm.h"
#include "quillmar/crypto/gcm.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/record.h"

namespace quillmar::crypto {

namespace {

constexpr const char* kDecryptFailed = "復号化に失敗しました（キーまたはデータが不正）";

// Draws a fresh random nonce on each call, because repeating one under the same key breaks GCM.
// Empty plaintext still gives a ciphertext of kGcmTagSize bytes, the tag alone.
Result<EncryptedBlob> seal(ByteView plaintext, ByteView key, ByteView aad) {
  if (key.size() != kAesKeySize) return key_length_error(key.size());
  std::uint8_t nonce[kGcmNonceSize];
  os::random_bytes(nonce, sizeof nonce);
  Bytes sealed(plaintext.size() + kGcmTagSize);
  GcmCipher cipher(key, GcmCipher::Direction::kSeal);
  if (!cipher.seal(nonce, aad, plaintext, sealed.data())) {
    return Status::Error(std::string("encrypt error: ") + kCipherErrorText);
  }
  return EncryptedBlob{encode_hex({nonce, sizeof nonce}), encode_hex(sealed)};
}

Result<SecretBytes> open(const EncryptedBlob& blob, ByteView key, ByteView aad) {
  if (key.size() != kAesKeySize) return key_length_error(key.size());
  HexDecoded nonce = decode_hex_zeroizing(blob.nonce);
  if (!nonce.ok()) return Status::InvalidArgument("hex decode error");
  if (nonce.bytes->size() != kGcmNonceSize) {
    return Status::InvalidArgument("nonce must be 12 bytes, got " + std::to_string(nonce.bytes->size()));
  }
  HexDecoded sealed = decode_hex_zeroizing(blob.ciphertext);
  if (!sealed.ok()) return Status::InvalidArgument("hex decode error");
  // The subtraction below is unsigned and would wrap for input shorter than a tag. Such input gets
  // the same error as a failed tag check.
  if (sealed.bytes->size() < kGcmTagSize) return Status::Error(kDecryptFailed);
  SecretBytes plain(sealed.bytes->size() - kGcmTagSize);
  GcmCipher cipher(key, GcmCipher::Direction::kOpen);
  if (!cipher.open(nonce.bytes->data(), aad, sealed.bytes->view(), plain.data())) {
    return Status::Error(kDecryptFailed);
  }
  return plain;
}

}  // namespace

// The caller picks the nonce and must not repeat it under one key. `out` needs room for the
// plaintext plus kGcmTagSize bytes.
Status gcm_seal(ByteView key, const std::uint8_t* nonce, ByteView aad, ByteView plain, std::uint8_t* out) {
  if (key.size() != kAesKeySize) return key_length_error(key.size());
  GcmCipher cipher(key, GcmCipher::Direction::kSeal);
  if (!cipher.seal(nonce, aad, plain, out)) return Status::Error(std::string("encrypt error: ") + kCipherErrorText);
  return Status::Ok();
}

Status gcm_open(ByteView key, const std::uint8_t* nonce, ByteView aad, ByteView sealed, std::uint8_t* out) {
  if (key.size() != kAesKeySize) return key_length_error(key.size());
  GcmCipher cipher(key, GcmCipher::Direction::kOpen);
  if (!cipher.open(nonce, aad, sealed, out)) return Status::Error(kDecryptFailed);
  return Status::Ok();
}

Result<EncryptedBlob> encrypt_blob(ByteView plaintext, ByteView key) { return seal(plaintext, key, {}); }

Result<EncryptedBlob> encrypt_blob_with_aad(ByteView plaintext, ByteView key, ByteView aad) {
  return seal(plaintext, key, aad);
}

// Opens only blobs sealed with empty associated data; a blob sealed with other data fails the tag
// check.
Result<SecretBytes> decrypt_blob(const EncryptedBlob& blob, ByteView key) { return open(blob, key, {}); }

Result<SecretBytes> decrypt_blob_with_aad(const EncryptedBlob& blob, ByteView key, ByteView aad) {
  return open(blob, key, aad);
}

// The record layer owns the JSON form; these name it for the cryptography's callers.
Json encrypted_blob_to_value(const EncryptedBlob& blob) { return json::to_value(blob); }

// Appends to `out` and keeps what is already there.
void write_encrypted_blob_json(std::string& out, const EncryptedBlob& blob) { out += json::to_text(blob); }

Result<EncryptedBlob> encrypted_blob_from_value(const Json& value) { return json::read_value<EncryptedBlob>(value); }

Result<EncryptedBlob> parse_encrypted_blob_json(std::string_view text) { return json::read_text<EncryptedBlob>(text); }

}  // namespace quillmar::crypto
