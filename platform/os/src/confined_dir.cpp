/*
 * Reaches folders and entries below a root without following a link on the way down from it.
 * ConfinedDir::open asks the kernel to resolve the whole relative part at once, and walks it one
 * component at a time where that call is missing or folders must be made. Work on an entry then
 * goes through the held folder descriptor and a name, so renaming a folder above does not redirect
 * it. open_confined_target starts from an absolute path instead: split_below cuts it, open yields
 * the folder, check_entry looks at the last name.
 */
#include "quillmar/platform/confined_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/fd_path.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"
#include "quillmar/platform/tree_removal.h"

namespace quillmar::os {
namespace {

// No O_NOFOLLOW here: the root itself may be reached through links, and the opens below it add
// their own refusal.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The components of a relative part, or the errno that refuses it.
SysResult<std::vector<std::string>> relative_components(std::string_view relative) {
  using R = SysResult<std::vector<std::string>>;
  // A name is handed to the kernel as a C string, which would end at an embedded NUL and so name
  // something other than what was checked.
  if (holds_nul(relative) || is_absolute(relative)) return R::failure(EINVAL);
  std::vector<std::string> parts = split_components(relative);
  for (const std::string& p : parts) {
    if (p == "." || p == "..") return R::failure(EINVAL);
  }
  return parts;
}

// The whole relative part in one call, links and escapes refused by the kernel; ENOSYS
// (or what a filter answers in its place) when openat2 is not there to ask.
int open_beneath(int root, const std::string& relative) {
  // An armed ENOSYS here sends ConfinedDir::open down the component walk even on a kernel that has
  // openat2.
  if (int err = fault_errno("confined_dir.openat2"); err != 0) return -err;
  struct open_how how {};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

// openat of a folder without following a link; a link answers ELOOP (with O_DIRECTORY the
// kernel may name it ENOTDIR first).
int open_dir_no_follow(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd >= 0) return fd;
  // Kept before fstatat, which may set errno anew. A plain file in the way still answers ENOTDIR;
  // only a link is turned into ELOOP.
  const int err = errno;
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return -ELOOP;
  return -err;
}

// One folder below `parent`, never through a link; made first when missing and allowed.
int open_component(int parent, const std::string& name, MissingFolders missing, unsigned mode) {
  const int fd = open_dir_no_follow(parent, name);
  if (fd != -ENOENT || missing == MissingFolders::kRefuse) return fd;
  // EEXIST means another process made the entry since the first open. The second open judges
  // whatever stands there now, so a link put in its place is still refused.
  if (::mkdirat(parent, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -errno;
  return open_dir_no_follow(parent, name);
}

// EPERM is what a system call filter may answer, and E2BIG or EINVAL come from a kernel that does
// not know the structure or its flags. Taking one of these wrongly costs only a second attempt, as
// the walk refuses links too.
bool kernel_lacks_openat2(int err) { return err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL; }

}  // namespace

SysResult<ConfinedDir> ConfinedDir::open(const std::string& root, std::string_view relative, MissingFolders missing,
                                         unsigned mode) {
  using R = SysResult<ConfinedDir>;
  if (holds_nul(root)) return R::failure(EINVAL);
  auto parts = relative_components(relative);
  if (!parts.ok()) return R::failure(parts.error());
  File dir(::open(root.c_str(), kDirFlags));
  if (!dir.is_open()) return R::failure(errno);
  // An empty relative part names the root itself.
  if (parts->empty()) return ConfinedDir(std::move(dir));

  std::string joined;
  // Rebuilt from the checked components, so the kernel resolves just what relative_components let
  // through.
  for (const std::string& p : *parts) joined = joined.empty() ? p : joined + "/" + p;
  const int direct = open_beneath(dir.native(), joined);
  if (direct >= 0) return ConfinedDir(File(direct));
  // Missing folders are made one at a time below; a race with a rename asks again there.
  const bool walk =
      kernel_lacks_openat2(-direct) || -direct == EAGAIN || (-direct == ENOENT && missing == MissingFolders::kCreate);
  // An escape is reported like a link, which leaves EXDEV from open_confined_target to mean a path
  // that is not below the root.
  if (!walk) return R::failure(-direct == EXDEV ? ELOOP : -direct);
  for (const std::string& p : *parts) {
    // Each component is opened from the descriptor of the one before, so dir must hold the parent
    // until next is open. Folders made before a failure further down stay in place.
    const int next = open_component(dir.native(), p, missing, mode);
    if (next < 0) return R::failure(-next);
    dir = File(next);
  }
  return ConfinedDir(std::move(dir));
}

// With descriptor 7 and the name "a.txt" this gives "/proc/self/fd/7/a.txt"; an empty name gives
// the folder alone. The path holds only in this process and only while dir_ stays open, since the
// number may be used again afterwards. The name is not checked here.
std::string ConfinedDir::path_of(std::string_view name) const {
  std::string out = descriptor_link(dir_.native());
  if (!name.empty()) {
    out += '/';
    out += name;
  }
  return out;
}

// Returns 0 for an entry that is there and is no link, ELOOP for a link, and otherwise the errno,
// ENOENT for a missing one. The answer is for this moment only; create_new and open_file refuse a
// link again on their own.
int ConfinedDir::check_entry(std::string_view name) const {
  if (!is_plain_name(name)) return EINVAL;
  struct stat st {};
  if (::fstatat(dir_.native(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return S_ISLNK(st.st_mode) ? ELOOP : 0;
}

SysResult<File> ConfinedDir::create_new(std::string_view name, File::Access access, unsigned mode) const {
  if (!is_plain_name(name)) return SysResult<File>::failure(EINVAL);
  // O_EXCL makes an existing entry, a link included, fail with EEXIST, so nothing already there is
  // opened or cut short.
  const int fd = ::openat(dir_.native(), std::string(name).c_str(),
                          access_flags(access) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return SysResult<File>::failure(errno);
  return File(fd);
}

SysResult<File> ConfinedDir::open_file(std::string_view name, File::Access access) const {
  if (!is_plain_name(name)) return SysResult<File>::failure(EINVAL);
  const int fd = ::openat(dir_.native(), std::string(name).c_str(), access_flags(access) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysResult<File>::failure(errno);
  return File(fd);
}

int ConfinedDir::remove(std::string_view name) const {
  if (!is_plain_name(name)) return EINVAL;
  // With flags 0 a folder is refused, and a link is removed itself rather than what it points to.
  return ::unlinkat(dir_.native(), std::string(name).c_str(), 0) == 0 ? 0 : errno;
}

int ConfinedDir::remove_tree(std::string_view name) const { return remove_tree_at(dir_.native(), name); }

int ConfinedDir::rename(std::string_view from, std::string_view to) const {
  if (!is_plain_name(from) || !is_plain_name(to)) return EINVAL;
  const int fd = dir_.native();
  // Both names are taken from the same descriptor, so the entry cannot leave the folder. An
  // existing file under the new name is replaced.
  return ::renameat(fd, std::string(from).c_str(), fd, std::string(to).c_str()) == 0 ? 0 : errno;
}

int ConfinedDir::sync() const {
  // fsync answers EINVAL where the file system cannot sync such a descriptor; that is taken as
  // nothing to do.
  if (::fsync(dir_.native()) != 0 && errno != EINVAL) return errno;
  return 0;
}

// The data goes to a new file beside the target and is then renamed over it, so a reader finds the
// old content or the new, not a half-written file. Being in the same folder keeps the rename
// within one file system.
Status ConfinedDir::write_file(std::string_view name, std::string_view data, unsigned mode) const {
  if (!is_plain_name(name)) return status_from_errno(EINVAL);
  const std::string tmp = std::string(name) + "." + random_hex(8) + ".tmp";
  auto file = create_new(tmp, File::Access::kWrite, mode);
  if (!file.ok()) return status_from_errno(file.error());
  // atomic_replace_file flushes the temporary file before its rename.
  const int err = file->write_at(0, data.data(), data.size());
  file->close();
  if (err != 0) {
    (void)remove(tmp);
    return status_from_errno(err);
  }
  return atomic_replace_file(path_of(tmp), path_of(name));
}

// Compares whole components, not characters: below "/srv/data" the path "/srv/data/a/b/c.txt"
// gives folder "a/b" and name "c.txt", while "/srv/database/x" gives nothing. The root itself
// gives nothing either, as no name would be left.
std::optional<PathBelow> split_below(std::string_view root, std::string_view path) {
  if (!is_absolute(root) || !is_absolute(path) || holds_nul(path)) return std::nullopt;
  const std::vector<std::string> r = split_components(root);
  const std::vector<std::string> p = split_components(path);
  if (p.size() <= r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] != p[i]) return std::nullopt;
  }
  PathBelow out;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (p[i] == "." || p[i] == "..") return std::nullopt;
    if (i + 1 == p.size()) {
      out.name = p[i];
    } else {
      out.folder += (out.folder.empty() ? "" : "/") + p[i];
    }
  }
  return out;
}

SysResult<ConfinedTarget> open_confined_target(const std::string& root, const std::string& path, MissingFolders missing,
                                               unsigned mode) {
  using R = SysResult<ConfinedTarget>;
  if (holds_nul(root) || holds_nul(path)) return R::failure(EINVAL);
  auto below = split_below(root, path);
  if (!below) return R::failure(EXDEV);
  auto dir = ConfinedDir::open(root, below->folder, missing, mode);
  if (!dir.ok()) return R::failure(dir.error());
  // Only a link stops the call here. A missing entry passes, since the caller may be about to
  // create it.
  if (dir->check_entry(below->name) == ELOOP) return R::failure(ELOOP);
  return ConfinedTarget{std::move(*dir), std::move(below->name)};
}

// Puts a readable folder name back into messages that carry the descriptor path: with descriptor 7
// and shown "/srv/x", "/proc/self/fd/7/a.txt" becomes "/srv/x/a.txt".
std::string restate_paths(std::string text, const ConfinedDir& dir, std::string_view shown) {
  const std::string prefix = dir.path_of("");
  std::size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    const std::size_t end = at + prefix.size();
    // "/proc/self/fd/1" is not to be read inside "/proc/self/fd/12".
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      at = end;
      continue;
    }
    text.replace(at, prefix.size(), shown);
    // Goes on after the inserted text, so a shown name that itself holds the prefix is not
    // replaced over and over.
    at += shown.size();
  }
  return text;
}

}  // namespace quillmar::os
