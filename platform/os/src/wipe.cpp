/*
 * Zeroes string bytes before they are dropped, so that old contents do not stay behind in spare
 * capacity or in a buffer about to be released.
 */
#include "quillmar/platform/wipe.h"

#include <algorithm>
#include <cstring>

namespace quillmar::os {

void wipe_memory(void* p, std::size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

void wipe_string(std::string& s) {
  wipe_memory(s.data(), s.capacity());
  s.clear();
}

void erase_front_wiped(std::string& s, std::size_t n) {
  n = std::min(n, s.size());
  if (n == 0) return;
  const std::size_t old_size = s.size();
  std::memmove(s.data(), s.data() + n, old_size - n);
  // With "abcdef" and n = 2 the move leaves "cdefef"; the stale last two bytes are zeroed before
  // the resize.
  wipe_memory(s.data() + (old_size - n), n);
  s.resize(old_size - n);
}

void append_wiped(std::string& s, std::string_view more) {
  const std::size_t need = s.size() + more.size();
  if (need > s.capacity()) {
    std::string grown;
    grown.reserve(std::max(need, s.capacity() * 2));
    grown.append(s);
    // Growing by hand allows this wipe; a reallocating append would free the old buffer with its
    // contents.
    wipe_string(s);
    s = std::move(grown);
  }
  s.append(more);
}

}  // namespace quillmar::os
