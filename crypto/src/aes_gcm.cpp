/*
 * Seals and opens AES-256-GCM messages through one OpenSSL context per object. The constructor
 * expands the key once; each message then supplies just a nonce, so many messages share the cost
 * of the key set-up. A failed set-up leaves the object not ready, and both operations then answer
 * false.
 */
#include "aes_gcm.h"

#include <openssl/core_names.h>

#include <climits>

namespace quillmar::crypto {

namespace {

const EVP_CIPHER* aes_256_gcm() {
  // Fetched once: an implicit fetch per message costs a provider look-up each time.
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// EVP lengths are int; larger inputs are beyond the cipher's limits here.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

GcmCipher::GcmCipher(ByteView key, Direction direction) : direction_(direction) {
  // A constructor has no result to return, so failures here surface as false from the first seal
  // or open.
  ctx_ = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (ctx_ == nullptr || cipher == nullptr || key.size() != kAesKeySize) return;
  const int enc = direction == Direction::kSeal ? 1 : 0;
  ready_ = EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, enc, nullptr) == 1;
}

GcmCipher::~GcmCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool GcmCipher::seal(const std::uint8_t* nonce, ByteView aad, ByteView plain, std::uint8_t* out) {
  if (!ready_ || direction_ != Direction::kSeal || !fits_int(plain.size()) || !fits_int(aad.size())) return false;
  // A null cipher and key keep the expanded key and replace only the nonce. No nonce may repeat
  // under one key when sealing.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 1, nullptr) != 1) return false;
  int len = 0;
  // A null output marks the input as associated data, which GCM must take in before the message.
  if (!aad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  int written = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx_, out, &written, plain.data(), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx_, out + written, &len) != 1) return false;
  written += len;
  // The tag exists only after the final step. For 100 plain bytes it fills out[100] to out[115].
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out + written) == 1;
}

bool GcmCipher::open(const std::uint8_t* nonce, ByteView aad, ByteView sealed, std::uint8_t* out) {
  if (!ready_ || direction_ != Direction::kOpen || sealed.size() < kGcmTagSize || !fits_int(sealed.size()) ||
      !fits_int(aad.size())) {
    return false;
  }
  const std::size_t n = sealed.size() - kGcmTagSize;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, 0, nullptr) != 1) return false;
  int len = 0;
  bool ok = true;
  if (!aad.empty()) ok = EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  int written = 0;
  if (ok && n > 0) ok = EVP_DecryptUpdate(ctx_, out, &written, sealed.data(), static_cast<int>(n)) == 1;
  // The tag buffer is only read; OpenSSL's ctrl signature is not const-correct.
  void* tag = const_cast<std::uint8_t*>(sealed.data() + n);
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) == 1;
  if (ok) ok = EVP_DecryptFinal_ex(ctx_, out + written, &len) == 1;
  // Decryption writes plaintext before the tag is compared in the final step, so a failure must
  // erase those unauthenticated bytes.
  if (!ok) wipe(out, n);
  return ok;
}

}  // namespace quillmar::crypto
