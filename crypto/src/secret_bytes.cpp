/*
 * Wipes secret buffers before emptying them, and compares equal-length views through OpenSSL's
 * CRYPTO_memcmp, whose running time does not depend on the contents.
 */
#include "quillmar/crypto/secret_bytes.h"

#include <openssl/crypto.h>

#include "quillmar/platform/wipe.h"

namespace quillmar::crypto {

void wipe(void* p, std::size_t n) { os::wipe_memory(p, n); }

void wipe(std::string& s) {
  wipe(s.data(), s.capacity());
  s.clear();
}

void wipe(Bytes& b) {
  wipe(b.data(), b.capacity());
  b.clear();
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecretBytes::truncate(std::size_t n) {
  if (n >= bytes_.size()) return;
  // Wiped before the resize, which alone would leave the dropped bytes in memory.
  wipe(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n);
}

}  // namespace quillmar::crypto
