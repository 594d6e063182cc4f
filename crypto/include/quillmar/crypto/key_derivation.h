#pragma once
// Key derivation and keyed hashing of the vault: Argon2id for passwords and PINs,
// HKDF-SHA256 for the per-file key of chunk files and other labelled subkeys,
// HMAC-SHA256 and SHA-256. Derived keys are returned in SecretBytes and wiped on every
// failure path. A library failure is an error result, never an unset output.
// Thread safety: pure functions.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

// HKDF-SHA256 with an optional salt (empty = none) and `info`, 32 bytes out.
// "hkdf error" when the library refuses (it does not for inputs of sane size).
Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info);

std::array<std::uint8_t, 32> sha256(ByteView data);

// SHA-256 fed in pieces. finish() answers the digest of everything fed since construction
// or the previous finish() and starts over, so one hasher serves many messages.
// Aborts when the library cannot make a digest context (out of memory).
// Thread safety: one thread at a time.
class Sha256 final {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  void update(std::string_view data) { update(as_bytes(data)); }
  std::array<std::uint8_t, 32> finish();

 private:
  struct Ctx;
  Ctx* ctx_;
};

using Mac = std::array<std::uint8_t, 32>;
// HMAC-SHA256 of `message` under `key` (any length, empty included); "hmac error" when
// the library fails. The caller wipes the MAC when it is secret.
Result<Mac> hmac_sha256(ByteView key, ByteView message);

}  // namespace quillmar::crypto
