#pragma once
// File: one open file descriptor, owned by one object and closed when it goes. Paths are
// opened without following a final symbolic link (O_NOFOLLOW), and the descriptor never
// reaches a child process. Every call that can fail answers the errno of the failure, so
// callers keep their own texts and retry rules.
// Thread safety: one thread at a time per object; distinct objects are independent.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quillmar/platform/os_error.h"

namespace quillmar::os {

// pread(2) at `offset` until `n` bytes or the end of the file, retried when interrupted;
// the number read.
SysResult<std::size_t> read_at(int fd, std::uint64_t offset, void* dest, std::size_t n);
// pwrite(2) of all `n` bytes at `offset`, retried when interrupted; 0 or the errno (EIO
// when the system writes nothing and names no error).
int write_at(int fd, std::uint64_t offset, const void* data, std::size_t n);

class File final {
 public:
  enum class Access { kRead, kWrite, kReadWrite };

  // No descriptor: every call on it answers EBADF.
  File() = default;
  // Takes over an open descriptor (a negative one means none).
  explicit File(int fd) : fd_(fd) {}
  ~File() { close(); }
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // A new file with create-new semantics (mode `mode`); EEXIST when the name is taken,
  // ELOOP when it is a symbolic link.
  static SysResult<File> create_new(const std::string& path, Access access, unsigned mode = 0600);
  // An existing file; ELOOP when `path` is a symbolic link.
  static SysResult<File> open(const std::string& path, Access access);
  // An existing file, a final symbolic link followed to it.
  static SysResult<File> open_following(const std::string& path, Access access);
  // An existing file, or a new one (mode `mode`) when none is there.
  static SysResult<File> open_or_create(const std::string& path, Access access, unsigned mode = 0600);

  bool is_open() const { return fd_ >= 0; }
  // The descriptor, for the platform calls that take one; still owned here.
  int native() const { return fd_; }
  // Closes now; a second call does nothing.
  void close();

  // Reads at `offset` until `n` bytes or the end of the file; the number read.
  SysResult<std::size_t> read_at(std::uint64_t offset, void* dest, std::size_t n) const;
  // Writes all `n` bytes at `offset`; 0 or the errno.
  int write_at(std::uint64_t offset, const void* data, std::size_t n);
  // The file's size (fstat).
  SysResult<std::uint64_t> size() const;
  // ftruncate(2) to `len`; 0 or the errno.
  int truncate(std::uint64_t len);
  // fsync(2); 0 or the errno.
  int sync();
  // Sets the last-write time (seconds since 1970 and nanoseconds within that second), the
  // access time left alone (futimens); 0 or the errno.
  int set_modified_time(std::int64_t seconds, std::int64_t nanoseconds);
  // The last-write time in whole milliseconds since 1970, rounded down (fstat).
  SysResult<std::int64_t> modified_time_millis() const;
  // An exclusive flock(2) without waiting; 0, or EWOULDBLOCK while another open file
  // description holds it. Released when the descriptor closes.
  int try_lock_exclusive();

 private:
  int fd_ = -1;
};

// The open(2) access mode (O_RDONLY, O_WRONLY or O_RDWR) of `access`, for the calls that
// open files relative to a folder's descriptor.
int access_flags(File::Access access);

}  // namespace quillmar::os
