#include "quillmar/platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace quillmar::os {

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string random_string(std::size_t n) {
  std::string s(n, '\0');
  random_bytes(s.data(), n);
  return s;
}

std::string random_hex(std::size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string raw = random_string(n), out;
  out.reserve(n * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace quillmar::os
