#include "quillmar/crypto/encrypted_blob.h"

#include "aes_gcm.h"
#include "quillmar/crypto/hex.h"
#include "quillmar/platform/random.h"

namespace quillmar::crypto {

namespace {

constexpr const char* kDecryptFailed = "復号化に失敗しました（キーまたはデータが不正）";

Status key_length_error(std::size_t n) {
  return Status::InvalidArgument("key must be 32 bytes, got " + std::to_string(n));
}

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
  if (sealed.bytes->size() < kGcmTagSize) return Status::Error(kDecryptFailed);
  SecretBytes plain(sealed.bytes->size() - kGcmTagSize);
  GcmCipher cipher(key, GcmCipher::Direction::kOpen);
  if (!cipher.open(nonce.bytes->data(), aad, sealed.bytes->view(), plain.data())) {
    return Status::Error(kDecryptFailed);
  }
  return plain;
}

Result<std::string> string_member(const Json& value, const char* name) {
  auto it = value.find(name);
  if (it == value.end()) return Status::InvalidArgument(std::string("missing field `") + name + "`");
  if (!it->is_string()) {
    return Status::InvalidArgument("invalid type: " + json::describe(*it) + ", expected a string");
  }
  return it->get<std::string>();
}

}  // namespace

Result<EncryptedBlob> encrypt_blob(ByteView plaintext, ByteView key) { return seal(plaintext, key, {}); }

Result<EncryptedBlob> encrypt_blob_with_aad(ByteView plaintext, ByteView key, ByteView aad) {
  return seal(plaintext, key, aad);
}

Result<SecretBytes> decrypt_blob(const EncryptedBlob& blob, ByteView key) { return open(blob, key, {}); }

Result<SecretBytes> decrypt_blob_with_aad(const EncryptedBlob& blob, ByteView key, ByteView aad) {
  return open(blob, key, aad);
}

Json encrypted_blob_to_value(const EncryptedBlob& blob) {
  Json value = Json::object();
  value["nonce"] = blob.nonce;
  value["ciphertext"] = blob.ciphertext;
  return value;
}

void write_encrypted_blob_json(std::string& out, const EncryptedBlob& blob) {
  out += "{\"nonce\":";
  json::write_string(out, blob.nonce);
  out += ",\"ciphertext\":";
  json::write_string(out, blob.ciphertext);
  out += '}';
}

Result<EncryptedBlob> encrypted_blob_from_value(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 2) {
      return Status::InvalidArgument("invalid length " + std::to_string(value.size()) +
                                     ", expected struct EncryptedBlob with 2 elements");
    }
    for (const Json& element : value) {
      if (!element.is_string()) {
        return Status::InvalidArgument("invalid type: " + json::describe(element) + ", expected a string");
      }
    }
    return EncryptedBlob{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) {
    return Status::InvalidArgument("invalid type: " + json::describe(value) + ", expected struct EncryptedBlob");
  }
  QM_ASSIGN_OR_RETURN(std::string nonce, string_member(value, "nonce"));
  QM_ASSIGN_OR_RETURN(std::string ciphertext, string_member(value, "ciphertext"));
  return EncryptedBlob{std::move(nonce), std::move(ciphertext)};
}

Result<EncryptedBlob> parse_encrypted_blob_json(std::string_view text) {
  QM_ASSIGN_OR_RETURN(Json value, json::parse(text));
  return encrypted_blob_from_value(value);
}

}  // namespace quillmar::crypto
