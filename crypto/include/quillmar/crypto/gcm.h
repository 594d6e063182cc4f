#pragma once
// AES-256-GCM on a caller-chosen nonce and associated data, for record layouts of our own
// (the encrypted spool's blocks: nonce, ciphertext, tag at fixed places). Blobs in JSON use
// encrypted_blob.h instead. Thread safety: pure functions.

#include <cstddef>
#include <cstdint>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Writes plain.size() + 16 bytes (ciphertext then tag) to `out`. "key must be 32 bytes,
// got {n}", or "encrypt error: {cipher text}" when the cipher refuses.
Status gcm_seal(ByteView key, const std::uint8_t* nonce, ByteView aad, ByteView plain, std::uint8_t* out);

// Reads ciphertext-and-tag `sealed` and writes sealed.size() - 16 bytes to `out`.
// "key must be 32 bytes, got {n}", or the blob's authentication text on any other
// failure (short input, wrong key, changed byte, other associated data); `out` is wiped then.
Status gcm_open(ByteView key, const std::uint8_t* nonce, ByteView aad, ByteView sealed, std::uint8_t* out);

}  // namespace quillmar::crypto
