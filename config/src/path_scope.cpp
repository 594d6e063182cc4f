/*
 * Keeps the folders and single files that paths are admitted by, and answers whether a path is
 * among or below them. Entries are stored in canonical form where the disk gives one, and allows
 * canonicalizes its argument before handing it to contains, so symlinks and dot-dot segments count
 * by where they lead. Disk lookups run before mu_ is taken, which guards just the two containers.
 */
#include "quillmar/config/path_scope.h"

#include "quillmar/platform/paths.h"

namespace quillmar::config {

Status PathScope::allow_directory(const std::string& dir) {
  if (!os::is_absolute(dir)) return Status::InvalidArgument("path must be absolute");
  auto canonical = os::canonicalize(dir);
  std::string stored = canonical.ok() ? *canonical : os::lexically_normal(dir);
  MutexLock l(mu_);
  dirs_.insert(std::move(stored));
  return Status::Ok();
}

void PathScope::withdraw_directory(const std::string& dir) {
  if (!os::is_absolute(dir)) return;
  auto canonical = os::canonicalize(dir);
  MutexLock l(mu_);
  // Either form may be the stored one: a folder that could not be canonicalized when allowed, but
  // can be now, sits under its lexical spelling.
  if (canonical.ok()) dirs_.erase(*canonical);
  dirs_.erase(os::lexically_normal(dir));
}

Status PathScope::allow_file(const std::string& file) {
  if (!os::is_absolute(file)) return Status::InvalidArgument("path must be absolute");
  auto canonical = os::canonicalize(file);
  if (!canonical.ok()) return Status::NotFound("no such file: " + file);
  MutexLock l(mu_);
  files_.emplace(std::move(*canonical), Access::kRead);  // a file allowed for writing stays so
  return Status::Ok();
}

Status PathScope::allow_file_for_writing(const std::string& file) {
  if (!os::is_absolute(file)) return Status::InvalidArgument("path must be absolute");
  const std::string norm = os::lexically_normal(file);
  const std::string name = os::file_name(norm);
  if (!os::is_plain_name(name)) return Status::InvalidArgument("not a file's path: " + file);
  auto folder = os::canonicalize(os::parent_of(norm));
  if (!folder.ok()) return Status::NotFound("no such folder: " + os::parent_of(norm));
  MutexLock l(mu_);
  // The file may not exist, so its folder alone is canonicalized: with /link leading to /out,
  // /link/new.md is stored as /out/new.md. Assignment also raises an earlier read entry to write.
  files_[os::join(*folder, name)] = Access::kWrite;
  return Status::Ok();
}

bool PathScope::allows(const std::string& path) const {
  if (!os::is_absolute(path)) return false;
  auto canonical = os::canonicalize(path);
  return canonical.ok() && contains(*canonical, Access::kRead);
}

bool PathScope::contains(const std::string& canonical, Access access) const {
  MutexLock l(mu_);
  if (auto f = files_.find(canonical); f != files_.end() && (access == Access::kRead || f->second == Access::kWrite))
    return true;
  for (const auto& d : dirs_) {
    if (os::is_within(d, canonical)) return true;
  }
  return false;
}

}  // namespace quillmar::config
