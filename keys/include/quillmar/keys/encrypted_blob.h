#pragma once
// The sealed value that key wraps and verify blobs travel as: AES-256-GCM nonce (12 bytes)
// and ciphertext with its 16-byte tag, both as hexadecimal text. Hex and lengths are
// checked when the blob is opened, not when it is read. Thread safety: a plain value.
#include <cstdint>
#include <string>

namespace quillmar::keys {

struct EncryptedBlob {
  std::string nonce;
  std::string ciphertext;
  bool operator==(const EncryptedBlob&) const = default;
};

struct Argon2Params {
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
};

}  // namespace quillmar::keys
