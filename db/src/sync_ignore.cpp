/*
 * Sets, reads and clears the extended attribute that tells Dropbox to ignore a file. Marking an
 * existing file is best effort: a missing path is skipped silently and a failure is only logged.
 * Clearing reports its errors and looks again afterwards, and the stream variant creates the file
 * itself and returns it with a flag saying whether the mark read back.
 */
#include "quillmar/db/sync_ignore.h"

#include <cerrno>
#include <cstdio>

#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/xattr.h"

namespace quillmar::db {

void mark_dropbox_ignored(const std::string& path) {
  if (!os::stat_path(path).ok()) return;
  Status s = os::set_xattr(path, os::kDropboxIgnoredAttr, "1");
  if (!s.ok()) std::fprintf(stderr, "[mark_dropbox_ignored] failed for %s: %s\n", path.c_str(), s.message().c_str());
}

bool is_dropbox_ignored(const std::string& path) {
  auto v = os::get_xattr(path, os::kDropboxIgnoredAttr);
  return v.ok() && v->has_value() && **v == "1";
}

Status clear_dropbox_ignored(const std::string& path) {
  Status s = os::remove_xattr(path, os::kDropboxIgnoredAttr);
  // A volume without attributes cannot hold a mark, so there is nothing to clear.
  if (!s.ok() && s.code() != StatusCode::kUnavailable && !s.IsNotFound()) return s;
  if (is_dropbox_ignored(path)) return Status::Error("marker_still_present");
  return Status::Ok();
}

Result<MarkedFile> write_dropbox_ignored_stream(const std::string& path) {
  auto there = os::lstat_path(path);
  // lstat does not follow links, so even a dangling symlink counts as a taken name.
  if (there.ok()) return os::status_from_errno(EEXIST, path);
  if (!there.status().IsNotFound()) return Status::IoError(path + ": " + there.status().message());
  // On Linux the attribute needs the file first: create it empty, mark it, verify.
  auto file = os::File::create_new(path, os::File::Access::kWrite, 0644);
  if (!file.ok()) return os::status_from_errno(file.error(), path);
  bool marked = false;
  if (os::set_xattr(path, os::kDropboxIgnoredAttr, "1").ok()) {
    auto back = os::get_xattr(path, os::kDropboxIgnoredAttr);
    marked = back.ok() && back->has_value() && **back == "1";
    // A mark that does not read back is removed, yet the open file is still returned, with marked
    // false.
    if (!marked) (void)os::remove_xattr(path, os::kDropboxIgnoredAttr);
  }
  return MarkedFile(std::move(*file), marked);
}

void mark_sidecars_dropbox_ignored(const std::string& wal_path, const std::string& shm_path) {
  mark_dropbox_ignored(wal_path);
  mark_dropbox_ignored(shm_path);
}

}  // namespace quillmar::db
