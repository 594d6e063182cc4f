#pragma once
// Fixed byte values of the vault's file and record formats. They are part of the formats:
// files and records already written depend on them, so a change makes every existing
// chunk file, verify blob, key pin or lineage MAC unreadable. Never change one.
// Thread safety: constants.

#include <array>
#include <cstdint>
#include <string_view>

namespace quillmar::crypto {

// HKDF-SHA256 info of the per-file key of version-4 chunk files (26 bytes).
inline constexpr std::string_view kFileKeyLabel = "quillmar-chunk-file-key-v4";
static_assert(kFileKeyLabel.size() == 26);

// The fixed nonce of every chunk file's meta block (12 bytes). Its first four bytes are
// not zero, so it can never equal a chunk nonce, which always starts with four zero bytes.
inline constexpr std::string_view kMetaNonce = "KQmeta-nonce";
static_assert(kMetaNonce.size() == 12);

// The plaintext of a notebook's verify blob (18 bytes).
inline constexpr std::string_view kVerifyBlobLabel = "quillmar-verify-v1";
static_assert(kVerifyBlobLabel.size() == 18);

// Prefix of the HMAC message of a notebook key pin (28 bytes).
inline constexpr std::string_view kKeyPinLabel = "quillmar-notebook-key-pin-v1";
static_assert(kKeyPinLabel.size() == 28);

// HKDF-SHA256 info of the key-wrap lineage MAC key (30 bytes).
inline constexpr std::string_view kLineageMacLabel = "quillmar-lineage-record-mac-v1";
static_assert(kLineageMacLabel.size() == 30);

// The label that opens the associated data of sealed held drive events (31 bytes: 30 ASCII
// bytes and a closing NUL, so that no notebook id can run into the label itself).
inline constexpr std::string_view kHeldEventsLabel{"quillmar-winfsp-held-events-v2\0", 31};
static_assert(kHeldEventsLabel.size() == 31 && kHeldEventsLabel.back() == '\0');

// Fed first into the content digest that proves a database copy equals its source (27
// bytes); a digest made with another label never compares equal.
inline constexpr std::string_view kPreserveDigestLabel = "quillmar-preserve-digest-v1";
static_assert(kPreserveDigestLabel.size() == 27);

}  // namespace quillmar::crypto
