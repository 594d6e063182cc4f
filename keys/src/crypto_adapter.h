#pragma once
// The few primitives key handling needs, over OpenSSL and libargon2, kept behind this
// private seam so that the vault's cipher library can replace them in one place.
// Thread safety: pure functions apart from the system random generator.
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmar/keys/encrypted_blob.h"
#include "quillmar/keys/wipe.h"
#include "quillmar/records/result.h"

namespace quillmar::keys::cipher {

inline constexpr std::string_view kVerifyBlobLabel = "quillmar-verify-v1";
inline constexpr std::string_view kKeyPinLabel = "quillmar-notebook-key-pin-v1";
inline constexpr std::string_view kLineageMacLabel = "quillmar-lineage-record-mac-v1";

std::string encode_hex(const std::uint8_t* data, std::size_t n);
// "hex decode error" for an odd length or a non-hex character; the buffer is wiped then.
Result<SecretBytes> decode_hex(std::string_view hex);

// AES-256-GCM under a 32-byte key with a fresh nonce, no associated data.
Result<EncryptedBlob> seal(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* plain, std::size_t n);
// Plain bytes, or the opening failure ("hex decode error", "nonce must be 12 bytes, got n",
// or the authentication failure text).
Result<SecretBytes> open(const std::uint8_t* key, std::size_t key_len, const EncryptedBlob& blob);

// Raw AES-256-GCM with associated data; `out` receives ciphertext then the 16-byte tag.
Status gcm_encrypt(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len,
                   const std::uint8_t* plain, std::size_t n, std::uint8_t* out);
// False when the tag does not verify.
bool gcm_decrypt(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len,
                 const std::uint8_t* cipher_and_tag, std::size_t n, std::uint8_t* out);

// Argon2id v0x13, 32-byte output. "argon2 params error: ..." / "argon2 hash error: ...".
Result<SecretBytes> argon2id(std::string_view password, const SecretBytes& salt, const Argon2Params& params);

void hmac_sha256(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* msg, std::size_t n,
                 std::uint8_t out[32]);
// Equal lengths and bytes, without an early exit.
bool equal_constant_time(std::string_view a, std::string_view b);

// 64 upper-case hex digits in 8 groups of 8 joined by "-".
SecretText format_recovery_display(const std::uint8_t key[32]);
// Spaces and "-" dropped, either case; "hex decode error" otherwise.
Result<SecretBytes> parse_recovery_display(std::string_view text);

}  // namespace quillmar::keys::cipher

namespace quillmar::keys::cipher {
// HKDF-SHA256 (RFC 5869) without salt; `out_len` bytes.
SecretBytes hkdf_sha256(const SecretBytes& ikm, std::string_view info, std::size_t out_len);
}  // namespace quillmar::keys::cipher
