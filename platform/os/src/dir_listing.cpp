/*
 * Lists a folder through a directory stream, leaving out "." and "..". The next methods share
 * read_entry and differ in what they add to the name: nothing, the type, or a full stat. Entries
 * and child folders are looked up from the stream's own descriptor, so the listing keeps to the
 * folder it opened even if that is renamed. A failed read closes the stream and leaves dir_ null,
 * after which the next methods report the end.
 */
#include "quillmar/platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmar::os {

namespace {

DIR* as_dir(void* d) { return static_cast<DIR*>(d); }

bool is_dot_name(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// Takes over the descriptor: the stream owns it on success, and it is closed on failure. A
// negative fd is reported through errno, so the call must directly follow the open that produced
// it.
SysResult<void*> dir_from_fd(int fd) {
  if (fd < 0) return SysResult<void*>::failure(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    return SysResult<void*>::failure(err);
  }
  return static_cast<void*>(d);
}

}  // namespace

DirListing::~DirListing() {
  if (dir_ != nullptr) ::closedir(as_dir(dir_));
}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(as_dir(dir_));
    dir_ = other.dir_;
    // The source must let go of the stream, or both destructors would close it.
    other.dir_ = nullptr;
  }
  return *this;
}

SysResult<DirListing> DirListing::open(const std::string& path) {
  auto d = dir_from_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok()) return SysResult<DirListing>::failure(d.error());
  return DirListing(*d);
}

SysResult<DirListing> DirListing::open_child(const std::string& name, FollowLinks follow) const {
  if (dir_ == nullptr) return SysResult<DirListing>::failure(EBADF);
  // With kNo a child that is a link is refused instead of opened. The child gets a descriptor of
  // its own, so reading it does not move this listing.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == FollowLinks::kNo ? O_NOFOLLOW : 0);
  auto d = dir_from_fd(::openat(::dirfd(as_dir(dir_)), name.c_str(), flags));
  if (!d.ok()) return SysResult<DirListing>::failure(d.error());
  return DirListing(*d);
}

// kUnreadable with a name means this one entry could not be examined, perhaps because it was
// removed meanwhile, and the listing can go on. With an empty name the stream itself failed. The
// other fields of out are not updated in either case.
DirListing::Step DirListing::next(Entry& out, FollowLinks follow) {
  Step step = next_name(out.name);
  if (step != Step::kEntry) return step;
  struct stat st {};
  // When links are followed the fields describe the target, so is_link stays false and a dangling
  // link comes back as kUnreadable.
  int flags = follow == FollowLinks::kNo ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(::dirfd(as_dir(dir_)), out.name.c_str(), &st, flags) != 0) return Step::kUnreadable;
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.is_link = S_ISLNK(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.mtime_nanos = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return Step::kEntry;
}

// Mostly saves a stat for each entry by using the type the folder already records. Links are not
// followed.
DirListing::Step DirListing::next_type(Entry& out) {
  unsigned char type = DT_UNKNOWN;
  Step step = read_entry(out.name, type);
  if (step != Step::kEntry) return step;
  // Cleared so that values from an earlier use of the same Entry are not taken for this one's.
  out.size = 0;
  out.dev = 0;
  out.ino = 0;
  out.mtime_nanos = 0;
  if (type == DT_UNKNOWN) {
    // Some file systems leave the type out of the folder: ask the entry itself.
    struct stat st {};
    if (::fstatat(::dirfd(as_dir(dir_)), out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Step::kUnreadable;
    out.is_dir = S_ISDIR(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    out.is_link = S_ISLNK(st.st_mode);
    return Step::kEntry;
  }
  out.is_dir = type == DT_DIR;
  out.is_regular = type == DT_REG;
  out.is_link = type == DT_LNK;
  return Step::kEntry;
}

DirListing::Step DirListing::next_name(std::string& name) {
  unsigned char type = DT_UNKNOWN;
  return read_entry(name, type);
}

DirListing::Step DirListing::read_entry(std::string& name, unsigned char& type) {
  if (dir_ == nullptr) return Step::kEnd;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // only a zero set before the call tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(as_dir(dir_));
    if (e == nullptr) {
      if (errno == 0) return Step::kEnd;
      // A stream that failed once does not recover; nothing more is read from it.
      ::closedir(as_dir(dir_));
      dir_ = nullptr;
      name.clear();
      return Step::kUnreadable;
    }
    if (is_dot_name(e->d_name)) continue;
    name.assign(e->d_name);
    type = e->d_type;
    return Step::kEntry;
  }
}

// Reads on from the stream's current place and uses up the entry it finds, so it answers for the
// whole folder only on a fresh listing. A failed read counts as an entry, which keeps an
// unreadable folder from passing for empty.
bool DirListing::has_any_entry() {
  if (dir_ == nullptr) return false;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(as_dir(dir_));
    if (e == nullptr) return errno != 0;
    if (!is_dot_name(e->d_name)) return true;
  }
}

// Device and inode together tell whether two listings are of the same folder, whatever paths led
// there. They match the dev and ino that next fills in; next_type leaves those zero.
SysResult<std::pair<std::uint64_t, std::uint64_t>> DirListing::identity() const {
  using R = SysResult<std::pair<std::uint64_t, std::uint64_t>>;
  if (dir_ == nullptr) return R::failure(EBADF);
  struct stat st {};
  if (::fstat(::dirfd(as_dir(dir_)), &st) != 0) return R::failure(errno);
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

}  // namespace quillmar::os
