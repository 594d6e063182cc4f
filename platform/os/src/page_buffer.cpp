/*
 * Holds a buffer of whole anonymous pages that resize maps, grows, shrinks or frees; its data may
 * move each time the page count changes.
 */
#include "quillmar/platform/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace quillmar::os {

namespace {

std::size_t whole_pages(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 0 stays 0, 1 gives 4096 and 5000 gives 8192.
  return (bytes + page - 1) / page * page;
}

}  // namespace

PageBuffer::~PageBuffer() { resize(0); }

void PageBuffer::resize(std::size_t bytes) {
  const std::size_t cap = whole_pages(bytes);
  if (cap == cap_) return;
  if (cap == 0) {
    ::munmap(data_, cap_);
    data_ = nullptr;
    cap_ = 0;
    return;
  }
  void* p = data_ == nullptr ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, cap_, cap, MREMAP_MAYMOVE);
  // The fields are still unchanged here, so after the throw the old mapping remains owned and
  // usable.
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  cap_ = cap;
}

}  // namespace quillmar::os
