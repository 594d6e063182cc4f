#pragma once
// Anonymous pages for a buffer that grows by large steps (a line of many megabytes read in
// blocks). Growing asks the kernel to extend the mapping or move its pages elsewhere, so the
// bytes already held are neither copied nor left behind in memory given up: only the pages
// themselves change place. Shrinking gives the tail pages back to the kernel. Zeroing what
// was held is the owner's, before it shrinks or drops the buffer.
// Thread safety: one owner at a time.

#include <cstddef>

namespace quillmar::os {

class PageBuffer final {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t capacity() const { return cap_; }
  // Makes the capacity `bytes` rounded up to whole pages, keeping the bytes below the
  // smaller of the old and new capacities; zero releases every page. Throws std::bad_alloc
  // when the kernel refuses, leaving the buffer as it was.
  void resize(std::size_t bytes);

 private:
  char* data_ = nullptr;
  std::size_t cap_ = 0;
};

}  // namespace quillmar::os
