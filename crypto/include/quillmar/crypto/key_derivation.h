#pragma once
// Key derivation and keyed hashing of the vault: Argon2id for passwords and PINs,
// HKDF-SHA256 for the per-file key of chunk files and other labelled subkeys,
// HMAC-SHA256 and SHA-256. Derived keys are returned in SecretBytes and wiped on every
// failure path. Thread safety: pure functions; HmacSha256 objects are single-thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/key_records.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

inline constexpr std::size_t kDerivedKeySize = 32;
inline constexpr std::size_t kFileSaltSize = 16;

// m_cost in KiB, t_cost passes, p_cost lanes: the record layer's type.
using Argon2ParamsInput = records::Argon2ParamsInput;

// Appends {"m_cost":m,"t_cost":t,"p_cost":p}.
void write_argon2_params_json(std::string& out, const Argon2ParamsInput& params);

// Argon2id (version 0x13), 32-byte output, no secret and no associated data. Parameter
// checks first, in order: "argon2 params error: memory cost is too small", "... time cost
// is too small", "... not enough threads", "... too many threads"; then hashing failures
// "argon2 hash error: <reason>" (for example "salt is too short"). An empty password is
// allowed. Slow and memory-hungry by design: call it on the blocking pool.
Result<SecretBytes> argon2id_derive_key(ByteView password, ByteView salt, const Argon2ParamsInput& params);

// The per-file key of version-4 chunk files: HKDF-SHA256(ikm = master key, salt = the
// header's 16-byte salt, info = kFileKeyLabel). "master_key must be 32 bytes, got {n}".
Result<SecretBytes> derive_file_key(ByteView master_key, ByteView salt);

// HKDF-SHA256 with an optional salt (empty = none) and `info`, 32 bytes out. Never
// fails for inputs of sane size; a library failure answers an empty buffer.
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info);

std::array<std::uint8_t, 32> sha256(ByteView data);

// A running HMAC-SHA256. The OpenSSL state holds the key and is cleansed when freed.
class HmacSha256 final {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256(HmacSha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  HmacSha256& operator=(HmacSha256&&) = delete;
  void update(ByteView data);
  // The 32-byte MAC; call once.
  std::array<std::uint8_t, 32> finish();

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// Starts an HMAC-SHA256 under `key` over `message`; the caller may add more and finish.
inline HmacSha256 hmac_sha256_begin(ByteView key, ByteView message) {
  HmacSha256 mac(key);
  mac.update(message);
  return mac;
}

}  // namespace quillmar::crypto
