#pragma once
// A file reached once: a path is opened a single time, and every later step (the check of
// where the file is, its description, its bytes, its entries) works on what was opened,
// never on the name again, so that a link swapped in after the open changes nothing.
//
// HeldFile holds an O_PATH descriptor, every link on the way followed: opening one reads
// nothing and waits for nothing (a pipe or a device is not opened for reading). Its bytes
// are read through a second descriptor opened from the first (/proc/self/fd), so the file
// read is the file checked.
//
// Thread safety: one thread at a time per object; distinct objects are independent.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/dir_listing.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/records/result.h"

namespace quillmar::os {

class HeldFile final {
 public:
  HeldFile() = default;
  HeldFile(HeldFile&&) noexcept = default;
  HeldFile& operator=(HeldFile&&) noexcept = default;

  // Opens `path` (absolute or relative, links followed); the errno of open(2) else.
  static SysResult<HeldFile> open(const std::string& path);

  // Where the kernel says the held file is now, every link resolved; NotFound when it has
  // been removed.
  Result<std::string> where() const;
  // Its description (fstat), links never involved.
  Result<FileStamp> stat() const;
  // A descriptor open for reading on the same file.
  SysResult<File> open_for_reading() const;
  // The bytes of a held regular file in pieces of at most 1 MiB, in order: `sink` takes
  // each. EISDIR for a folder, EINVAL for anything else that is not a regular file, EFBIG
  // before anything is read when the file is larger than `limit` (and when it grows past
  // it while read), else 0 or the errno of the read.
  int read(std::uint64_t limit, const std::function<void(std::string_view)>& sink) const;
  // The entries of a held folder, each described as it is (a link as a link); ENOTDIR for
  // anything else. Entries that vanish while listed are left out.
  SysResult<std::vector<DirListing::Entry>> entries() const;

  int native() const { return fd_.native(); }

 private:
  explicit HeldFile(File fd) : fd_(std::move(fd)) {}
  File fd_;
};

// Where the kernel says the open folder `dir` is now.
Result<std::string> where_is(const ConfinedDir& dir);

}  // namespace quillmar::os
