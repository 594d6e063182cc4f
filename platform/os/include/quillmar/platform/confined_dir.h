#pragma once
// ConfinedDir: a folder reached from a root folder without following any symbolic link
// below that root, held open by its descriptor, so that what is written in it lands in
// that very folder even when a name on the way is swapped for a link afterwards.
//
// The root's own path is resolved as the system resolves any path (the caller answers for
// it); every component below it is opened with openat2 (RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) where the kernel has it, else one component at a time with openat
// and O_NOFOLLOW, which is also how missing folders are made (mkdirat, then opened the
// same way). Files are opened and created relative to the folder's descriptor, never
// following a final link.
//
// Writers below platform that take a path name a file in the folder by path_of(): a path
// through the process's own descriptor table (/proc/self/fd/<fd>/<name>), which the kernel
// resolves to the open folder itself, not by its names again. Replacement goes through
// atomic_replace_file with such paths, so the rename stays within the folder.
//
// Errors are errnos: EINVAL for a NUL byte, an absolute relative part, or a "." or ".."
// component; ELOOP for a link on the way (or as the final name, where a check asks);
// ENOTDIR for something else than a folder on the way; ENOENT for a missing folder when
// nothing may be made.
// Fault point "confined_dir.openat2": armed with ENOSYS, the kernel is taken to lack
// openat2, so that tests reach the walk one component at a time.
// Thread safety: an object from one thread at a time; distinct objects are independent.

#include <optional>
#include <string>
#include <string_view>

#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/records/status.h"

namespace quillmar::os {

enum class MissingFolders { kRefuse, kCreate };

class ConfinedDir final {
 public:
  ConfinedDir() = default;
  ConfinedDir(ConfinedDir&&) noexcept = default;
  ConfinedDir& operator=(ConfinedDir&&) noexcept = default;
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;

  // Opens `root`, then `relative` ("" for the root itself; repeated "/" ignored) below it
  // as above. kCreate makes the missing folders with `mode`; what was made stays when a
  // later step fails.
  static SysResult<ConfinedDir> open(const std::string& root, std::string_view relative, MissingFolders missing,
                                     unsigned mode = 0755);

  bool is_open() const { return dir_.is_open(); }
  // The folder's descriptor, still owned here.
  int native() const { return dir_.native(); }
  // A path that names `name` in this folder through its descriptor, for writers that take
  // paths; good while this object lives.
  std::string path_of(std::string_view name) const;

  // What `name` is here, links not followed: 0 for a regular file or a folder, ENOENT
  // when nothing is there, ELOOP for a link, EINVAL for no plain name, else the errno.
  int check_entry(std::string_view name) const;
  // A new file with create-new semantics; EEXIST when the name is taken (also by a link).
  SysResult<File> create_new(std::string_view name, File::Access access, unsigned mode = 0644) const;
  // An existing file; ELOOP when `name` is a link.
  SysResult<File> open_file(std::string_view name, File::Access access) const;
  // unlinkat of a file; 0 or the errno.
  int remove(std::string_view name) const;
  // The entry `name` and, when it is a folder, everything below it, no link followed
  // (remove_tree_at); 0 or the errno.
  int remove_tree(std::string_view name) const;
  // renameat within this folder, replacing `to` (a link there is replaced, not followed);
  // 0 or the errno. No sync: see replace_from.
  int rename(std::string_view from, std::string_view to) const;
  // fsync of the folder; 0 or the errno.
  int sync() const;

  // Writes `data` to a fresh "<name>.<16 hex>.tmp" here (mode `mode`), fsyncs it and puts
  // it in the place of `name` with atomic_replace_file; the temporary file is removed when
  // the write fails. The texts are atomic_replace_file's, and "<errno text>" of the write.
  Status write_file(std::string_view name, std::string_view data, unsigned mode = 0644) const;

 private:
  explicit ConfinedDir(File dir) : dir_(std::move(dir)) {}
  File dir_;
};

// The folder part and the final name of `path` below `root`, compared component by
// component and exactly (only "/" separates; repeated and trailing "/" are ignored); none
// when `path` is not strictly below `root`, either is not absolute, or a component of the
// part below the root is "." or "..".
struct PathBelow {
  std::string folder;  // relative to root, "" when the file sits in the root itself
  std::string name;
};
std::optional<PathBelow> split_below(std::string_view root, std::string_view path);

// The folder that holds `path` below `root`, opened confined, with the final name, which
// must not be a link (ELOOP; a missing file is fine). EXDEV when `path` is not below
// `root` (split_below), EINVAL for a NUL byte.
struct ConfinedTarget {
  ConfinedDir dir;
  std::string name;
  std::string path() const { return dir.path_of(name); }
};
SysResult<ConfinedTarget> open_confined_target(const std::string& root, const std::string& path, MissingFolders missing,
                                               unsigned mode = 0755);

// `text` with every descriptor path of `dir` (its path_of prefix) written as `shown`, for
// messages of writers that were handed path_of paths.
std::string restate_paths(std::string text, const ConfinedDir& dir, std::string_view shown);

}  // namespace quillmar::os
