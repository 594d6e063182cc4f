/*
 * Reads, writes, renames, copies, inspects and removes files, mostly as thin layers over system
 * calls that turn errno into a Status. Whole-file reads share read_fd_into. A replacement meant to
 * survive a crash goes in a fixed order: write the data, fsync it, rename it into place, then
 * fsync the folder that holds the name. Functions ending in _errno return the raw error number
 * instead, with 0 for success, so callers can tell errors apart.
 */
#include "quillmar/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quillmar/platform/faults.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/tree_removal.h"

namespace quillmar::os {
namespace {

// Reads the open file `fd` into `out`, whose capacity is reused. A regular file's size
// sizes the buffer once and one read fills it (a buffer already of that size is not filled
// first); a file without a size (a pipe, a kernel file) or one that grew meanwhile goes on
// in pieces.
Status read_fd_into(int fd, std::uint64_t limit, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return Status::InvalidArgument("file too large");
    out.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Cuts off the part of the buffer that no read has filled, so `out` holds only bytes from
        // the file.
        out.resize(got);
        return status_from_errno(errno);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < out.size()) {  // shrank meanwhile: what is there
      out.resize(got);
      return Status::Ok();
    }
  } else {
    out.clear();
  }
  // A file that filled its buffer exactly comes here too: only a read of 0 bytes shows that it has
  // not grown since fstat.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return status_from_errno(errno);
    }
    if (n == 0) break;
    // Tested before the append, so `out` does not pass the limit. With a limit of 10 and 8 bytes
    // held, 2 more are accepted and 3 are refused.
    if (out.size() + static_cast<std::size_t>(n) > limit) return Status::InvalidArgument("file too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

}  // namespace

Status read_file_into(const std::string& path, std::string& out) {
  File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.native() < 0) {
    // The caller's string may hold an earlier file's contents, which must not pass for this one's.
    out.clear();
    return status_from_errno(errno);
  }
  return read_fd_into(fd.native(), UINT64_MAX, out);
}

Result<std::string> read_file_limited(const std::string& path, std::uint64_t limit) {
  File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.native() < 0) return status_from_errno(errno);
  std::string out;
  QM_TRY(read_fd_into(fd.native(), limit, out));
  return out;
}

// Writes at the descriptor's current offset and carries on after a short write. On failure a
// leading part of the data may already be written.
Status write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return status_from_errno(errno, "write");
    }
    if (n == 0) return status_from_errno(EIO, "write");  // nothing taken and no error named
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

// Makes one successful read, so fewer than `cap` bytes is normal and 0 means the end of the input.
// Only an interrupted call is repeated.
Result<std::size_t> read_some(int fd, char* buf, std::size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return status_from_errno(errno, "read");
  }
}

// Offset 0 with length 0 covers the whole file. This only starts the writing of dirty pages; it
// makes nothing durable, so an fsync is still needed for that.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void start_readahead(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

Result<std::string> read_file(const std::string& path) { return read_file_limited(path, UINT64_MAX); }

// A read-only descriptor is enough, since fsync flushes the file's dirty pages whichever
// descriptor wrote them.
Status fsync_path(const std::string& path) {
  File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.native() < 0) return status_from_errno(errno, "open for fsync");
  if (::fsync(fd.native()) != 0) return status_from_errno(errno, "fsync");
  return Status::Ok();
}

Status fsync_dir(const std::string& dir) {
  File fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.native() < 0) return status_from_errno(errno, "open folder for fsync");
  // EINVAL is how a file system says that it cannot fsync a folder, so it counts as done.
  if (::fsync(fd.native()) != 0 && errno != EINVAL) return status_from_errno(errno, "fsync folder");
  return Status::Ok();
}

// Flushes everything on the file system that holds `dir`, not just that folder; an empty name
// stands for the current folder.
Status sync_file_system(const std::string& dir) {
  File fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.native() < 0) return status_from_errno(errno, "open folder for syncfs");
  if (::syncfs(fd.native()) != 0) return status_from_errno(errno, "syncfs");
  return Status::Ok();
}

// Keeps the same inode, so other descriptors and hard links see the new contents. Unlike
// atomic_write_file, it has the old contents gone before the new ones are complete.
Status rewrite_file_contents(File& file, std::string_view data) {
  const int fd = file.native();
  // Truncating does not move the offset; writing from an old offset would leave a hole of zeros at
  // the front.
  if (::lseek(fd, 0, SEEK_SET) < 0) return status_from_errno(errno, "seek");
  if (::ftruncate(fd, 0) != 0) return status_from_errno(errno, "truncate");
  QM_TRY(write_all(fd, data));
  if (::fsync(fd) != 0) return status_from_errno(errno, "fsync");
  return Status::Ok();
}

// Fails if the path exists. When a later step fails the new file stays behind, and removing it is
// up to the caller, as atomic_write_file does.
Status write_new_file(const std::string& path, std::string_view data, unsigned mode) {
  File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.native() < 0) return status_from_errno(errno);
  QM_TRY(write_all(fd.native(), data));
  if (::fsync(fd.native()) != 0) return status_from_errno(errno, "fsync");
  return Status::Ok();
}

Status atomic_write_file(const std::string& path, std::string_view data, std::string_view temp_suffix, unsigned mode) {
  std::string tmp = path + std::string(temp_suffix);
  ::unlink(tmp.c_str());  // a stale temporary of an earlier, interrupted write
  // The data is flushed before the rename; otherwise a crash could leave the final name on an
  // empty or partial file.
  Status st = write_new_file(tmp, data, mode);
  if (st.ok()) st = fault_point("atomic_write.before_rename");
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = status_from_errno(errno, "rename");
  // The rename has not happened on this path, so `path` still has its former contents and only the
  // temporary goes.
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  // From here the new contents are in place; an error now means only that the rename may not
  // outlast a crash.
  QM_TRY(fault_point("atomic_write.after_rename"));
  return fsync_dir(parent_of(path));
}

// Replaces an existing target. A regular file is flushed first, so that the new name cannot reach
// the disk ahead of the data.
Status rename_replace(const std::string& from, const std::string& to) {
  if (is_regular_file(from)) {
    QM_TRY(fault_point("rename_replace.flush"));
    QM_TRY(fsync_path(from));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return status_from_errno(errno, "rename");
  return fsync_dir(parent_of(to));
}

int rename_noreplace_errno(const std::string& from, const std::string& to) {
  if (holds_nul(from) || holds_nul(to)) return EINVAL;
  long rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc == 0) return 0;
  int err = errno;
  // Other errors are final, among them EEXIST for a target that is already there. These two can
  // mean that the kernel or file system lacks the flag.
  if (err != EINVAL && err != ENOSYS) return err;
  // No RENAME_NOREPLACE here: link refuses an existing target, then drop the old name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // Should this fail, the file is left under both names.
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

Status rename_noreplace(const std::string& from, const std::string& to) {
  if (is_regular_file(from)) QM_TRY(fsync_path(from));
  if (int err = rename_noreplace_errno(from, to); err != 0) return status_from_errno(err, "rename");
  return fsync_dir(parent_of(to));
}

// Looks at the name itself, so a symbolic link counts even when its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A symbolic link to a folder gives false, because lstat does not follow it.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return status_from_errno(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Makes each level in turn: for "/a/b" first "/a", then "/a/b". Levels made before a failure stay.
int create_dirs_errno(const std::string& path, unsigned mode) {
  std::string norm = lexically_normal(path);
  std::string cur = is_absolute(norm) ? "/" : "";
  for (const auto& c : split_components(norm)) {
    cur = cur.empty() ? c : join(cur, c);
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST is passed over in the loop, yet it also comes up when a plain file has the name. This
  // last check tells the two apart, and it accepts a link to a folder.
  struct stat st {};
  if (::stat(norm.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

Status create_dirs(const std::string& path, unsigned mode) {
  int err = create_dirs_errno(path, mode);
  return err == 0 ? Status::Ok() : status_from_errno(err, "create folder");
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return status_from_errno(errno, "remove");
  return Status::Ok();
}

// Removes the last component relative to an open descriptor of its parent, so the name is looked
// up in that same folder even if the path leading to it changes meanwhile.
Status remove_tree(const std::string& path) {
  if (holds_nul(path)) return status_from_errno(EINVAL, "remove");
  const std::string norm = lexically_normal(path);
  const std::string name = file_name(norm);
  // Tested after normalizing and before anything is opened, so a path without a usable last
  // component removes nothing.
  if (!is_plain_name(name)) return status_from_errno(EINVAL, "remove");
  const std::string above = parent_of(norm);
  File parent(::open(above.empty() ? "." : above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.is_open()) return status_from_errno(errno, "remove");
  if (int err = remove_tree_at(parent.native(), name); err != 0) return status_from_errno(err, "remove");
  return Status::Ok();
}

// Names come in the order the file system yields them, unsorted, without the folder's path.
Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return status_from_errno(errno);
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

Result<DiskSpace> disk_space(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return status_from_errno(errno);
  // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes. f_bavail
  // leaves out the blocks reserved for privileged users.
  const auto unit = static_cast<std::uint64_t>(sv.f_frsize);
  return DiskSpace{static_cast<std::uint64_t>(sv.f_blocks) * unit, static_cast<std::uint64_t>(sv.f_bavail) * unit};
}

Result<std::uint64_t> free_space(const std::string& path) {
  auto space = disk_space(path);
  if (!space.ok()) return space.status();
  return space->available;
}

namespace {
FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // 2 s and 5 ns give 2000000005.
  s.mtime_nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctime_nanos = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  s.is_dir = S_ISDIR(st.st_mode);
  s.is_regular = S_ISREG(st.st_mode);
  s.is_link = S_ISLNK(st.st_mode);
  s.uid = st.st_uid;
  return s;
}
}  // namespace

// True for a file of user 0 seen by a process with another effective user; a process running as
// user 0 gets false for every file.
bool made_by_system(const FileStamp& st) { return st.uid == 0 && ::geteuid() != 0; }

Result<FileStamp> stat_path(const std::string& path) {
  if (holds_nul(path)) return status_from_errno(EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return status_from_errno(errno);
  return stamp_of(st);
}

// Describes a link itself, so is_link can be true here; stat_path follows links and reports their
// target.
Result<FileStamp> lstat_path(const std::string& path) {
  if (holds_nul(path)) return status_from_errno(EINVAL);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return status_from_errno(errno);
  return stamp_of(st);
}

Result<FileStamp> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return status_from_errno(errno);
  return stamp_of(st);
}

Status remove_file_if_present(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || is_not_found(errno)) return Status::Ok();
  return status_from_errno(errno, path);
}

// Replaces an existing target like rename_replace, but flushes neither the file nor the folder.
int rename_errno(const std::string& from, const std::string& to) {
  if (holds_nul(from) || holds_nul(to)) return EINVAL;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int unlink_errno(const std::string& path) {
  if (holds_nul(path)) return EINVAL;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int rmdir_errno(const std::string& path) {
  if (holds_nul(path)) return EINVAL;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

// `size` is the whole file's size, while `bytes` holds at most `limit` of it: a limit of 16 on a
// 100-byte file gives size 100 and 16 bytes.
Result<FilePrefix> read_file_prefix(const std::string& path, std::size_t limit, bool no_follow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return status_from_errno(errno);
  FilePrefix out;
  struct stat st {};
  Status result = ::fstat(fd, &st) == 0 ? Status::Ok() : status_from_errno(errno);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.bytes.resize(limit);
  std::size_t got = 0;
  while (result.ok() && got < limit) {
    ssize_t n = ::pread(fd, out.bytes.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = status_from_errno(errno);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!result.ok()) return result;
  // A file shorter than the limit leaves zero filler at the end, which is cut off here.
  out.bytes.resize(got);
  return out;
}

// Rewinds `from` and leaves its offset at the end, although it is const. `to` is written from its
// current offset and is not truncated.
Status copy_file_contents(const File& from, File& to) {
  const int from_fd = from.native();
  if (::lseek(from_fd, 0, SEEK_SET) < 0) return status_from_errno(errno);
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(from_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status_from_errno(errno);
    // Only at the end of the source is the copy flushed, so Ok means that its data was synced.
    if (n == 0) return ::fsync(to.native()) == 0 ? Status::Ok() : status_from_errno(errno);
    QM_TRY(write_all(to.native(), std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
}

Status copy_file_to_new(const File& from, const std::string& to) {
  File out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.is_open()) return status_from_errno(errno);
  Status result = copy_file_contents(from, out);
  out.close();
  // O_EXCL proves that this call made the file, so the removal cannot hit one that was there
  // before.
  if (!result.ok()) ::unlink(to.c_str());
  return result;
}

// Writes from the current offset of `out` and does not flush. After an error the bytes already
// written stay.
int append_file_to(const std::string& source, File& out) {
  const int out_fd = out.native();
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::string buf(1 << 16, '\0');
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    // A write may take only part of the block; `off` marks where the next one goes on.
    for (ssize_t off = 0; off < n && err == 0;) {
      ssize_t w = ::write(out_fd, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        err = errno;
      else
        off += w;
    }
    if (err != 0) break;
  }
  ::close(in);
  return err;
}

std::int64_t process_id() { return static_cast<std::int64_t>(::getpid()); }

int mkdir_errno(const std::string& path, unsigned mode) {
  if (holds_nul(path)) return EINVAL;
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

}  // namespace quillmar::os
