#include "quillmar/platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/paths.h"

namespace quillmar::os {
namespace {

// How often a folder is listed again when new entries keep appearing while it is emptied
// (another writer, or a name swapped in); past it the removal gives up with ENOTEMPTY.
constexpr int kEmptyRounds = 64;

// The names in the open folder `fd` ("." and ".." passed over), read through a descriptor
// of its own so that `fd` keeps its place.
int list_names(int fd, std::vector<std::string>& out) {
  out.clear();
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return errno;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") out.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

int remove_entry(int parent, const std::string& name);

// Empties the open folder `fd`; 0 or the errno.
int empty_folder(int fd) {
  std::vector<std::string> names;
  for (int round = 0; round < kEmptyRounds; ++round) {
    if (int err = list_names(fd, names); err != 0) return err;
    if (names.empty()) return 0;
    for (const std::string& n : names) {
      if (int err = remove_entry(fd, n); err != 0 && err != ENOENT) return err;
    }
  }
  return ENOTEMPTY;
}

int remove_entry(int parent, const std::string& name) {
  // A file, a link or anything else that is no folder goes at once (a folder answers EISDIR).
  if (::unlinkat(parent, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  for (int round = 0; round < kEmptyRounds; ++round) {
    File dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.is_open()) {
      // A link or a file took the folder's place since: it goes as it is.
      if (errno != ELOOP && errno != ENOTDIR) return errno;
      if (::unlinkat(parent, name.c_str(), 0) == 0) return 0;
      if (errno != EISDIR && errno != EPERM) return errno;
      continue;  // and a folder again: open that one
    }
    if (int err = empty_folder(dir.native()); err != 0) return err;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return 0;
    // The emptied folder was moved away and something else put in its place: a link or a
    // file goes as it is; another folder is emptied in the next round.
    if (errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) return errno;
    if (errno == ENOTDIR) return ::unlinkat(parent, name.c_str(), 0) == 0 ? 0 : errno;
  }
  return ENOTEMPTY;
}

}  // namespace

int remove_tree_at(int dir_fd, std::string_view name) {
  if (!is_plain_name(name)) return EINVAL;
  return remove_entry(dir_fd, std::string(name));
}

}  // namespace quillmar::os
