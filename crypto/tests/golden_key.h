#pragma once
// The master key of the golden files (bytes 00..1f): shared by the format tests.
#include "quillmar/crypto/secret_bytes.h"

namespace quillmar::crypto::test {
inline Bytes golden_master_key() {
  Bytes k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<std::uint8_t>(i));
  return k;
}
}  // namespace quillmar::crypto::test
