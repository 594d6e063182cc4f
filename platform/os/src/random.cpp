/*
 * Fills buffers with bytes from the kernel's getrandom and hands them out raw or as hex text. A
 * failure other than an interrupted call ends the process, so callers get no error to handle.
 */
#include "quillmar/platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "quillmar/records/text.h"

namespace quillmar::os {

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // getrandom may return fewer bytes than asked; the next round fetches the rest.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string random_string(std::size_t n) {
  std::string s(n, '\0');
  random_bytes(s.data(), n);
  return s;
}

std::string random_hex(std::size_t n) { return records::encode_hex(random_string(n)); }

}  // namespace quillmar::os
