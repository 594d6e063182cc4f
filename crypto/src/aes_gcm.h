#pragma once
// AES-256-GCM with a key schedule set up once and reused for many messages (the chunk
// format seals up to thousands of chunks under one key). The OpenSSL context holds the
// expanded key; EVP_CIPHER_CTX_free cleanses it, so destruction wipes the schedule.
// OpenSSL picks the processor's AES instructions at run time.
// Thread safety: one object per thread.

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kAesKeySize = 32;

// The cipher's own causeless failure text.
inline constexpr const char* kCipherErrorText = "aead error";

// The refusal of a key that is not 32 bytes long.
inline Status key_length_error(std::size_t n) {
  return Status::InvalidArgument("key must be 32 bytes, got " + std::to_string(n));
}

class GcmCipher final {
 public:
  enum class Direction { kSeal, kOpen };
  // `key` must be 32 bytes (the callers check with their own texts first).
  GcmCipher(ByteView key, Direction direction);
  ~GcmCipher();
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;

  // Writes plain.size() + 16 bytes (ciphertext then tag) to `out`. False when the cipher
  // refuses (inputs beyond its limits).
  bool seal(const std::uint8_t* nonce, ByteView aad, ByteView plain, std::uint8_t* out);
  // Reads ciphertext-and-tag `sealed` (at least 16 bytes) and writes sealed.size() - 16
  // bytes to `out`. False on any authentication failure; `out` is then wiped.
  bool open(const std::uint8_t* nonce, ByteView aad, ByteView sealed, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Direction direction_;
  bool ready_ = false;
};

}  // namespace quillmar::crypto
