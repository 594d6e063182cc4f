/*
 * Wraps file descriptors: the open functions choose flags and go through one helper that yields an
 * owning File, and the transfer functions loop over positioned reads and writes until the count is
 * met. Positioned calls leave the descriptor's own file offset alone. Failures come back as raw
 * errno values, inside a SysResult or as an int where 0 means success.
 */
#include "quillmar/platform/file_handle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quillmar/platform/paths.h"

namespace quillmar::os {
int access_flags(File::Access access) {
  switch (access) {
    case File::Access::kRead:
      return O_RDONLY;
    case File::Access::kWrite:
      return O_WRONLY;
    case File::Access::kReadWrite:
      return O_RDWR;
  }
  return O_RDONLY;
}

namespace {

// O_NOFOLLOW makes the open fail with ELOOP when the last component is a symbolic link; links in
// earlier components are still followed.
SysResult<File> open_with(const std::string& path, int flags, unsigned mode, bool follow = false) {
  if (holds_nul(path)) return SysResult<File>::failure(EINVAL);
  int fd = ::open(path.c_str(), flags | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return SysResult<File>::failure(errno);
  return File(fd);
}

}  // namespace

// The source is left at -1 so that only one File closes the descriptor. Without the self check a
// self-move would close it and lose it.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SysResult<File> File::create_new(const std::string& path, Access access, unsigned mode) {
  return open_with(path, access_flags(access) | O_CREAT | O_EXCL, mode);
}

SysResult<File> File::open(const std::string& path, Access access) { return open_with(path, access_flags(access), 0); }

SysResult<File> File::open_following(const std::string& path, Access access) {
  return open_with(path, access_flags(access), 0, true);
}

SysResult<File> File::open_or_create(const std::string& path, Access access, unsigned mode) {
  return open_with(path, access_flags(access) | O_CREAT, mode);
}

// Resetting to -1 makes a second call harmless: the kernel may have given the old number to
// another file by then.
void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A count below `n` means the end of the file was reached. An error midway drops the count.
SysResult<std::size_t> read_at(int fd, std::uint64_t offset, void* dest, std::size_t n) {
  auto* out = static_cast<unsigned char*>(dest);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysResult<std::size_t>::failure(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

int write_at(int fd, std::uint64_t offset, const void* data, std::size_t n) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, in, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Going round again on 0 could loop forever.
    if (w == 0) return EIO;
    in += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return 0;
}

SysResult<std::size_t> File::read_at(std::uint64_t offset, void* dest, std::size_t n) const {
  return os::read_at(fd_, offset, dest, n);
}

int File::write_at(std::uint64_t offset, const void* data, std::size_t n) { return os::write_at(fd_, offset, data, n); }

SysResult<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return SysResult<std::uint64_t>::failure(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

int File::truncate(std::uint64_t len) { return ::ftruncate(fd_, static_cast<off_t>(len)) == 0 ? 0 : errno; }

int File::sync() { return ::fsync(fd_) == 0 ? 0 : errno; }

int File::set_modified_time(std::int64_t seconds, std::int64_t nanoseconds) {
  // UTIME_OMIT leaves the access time as it is.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  return ::futimens(fd_, times) == 0 ? 0 : errno;
}

SysResult<std::int64_t> File::modified_time_millis() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return SysResult<std::int64_t>::failure(errno);
  // 5 s and 250999999 ns give 5250; the rest of the millisecond is cut off.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

int File::try_lock_exclusive() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

}  // namespace quillmar::os
