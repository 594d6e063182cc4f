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
  if (canonical.ok()) dirs_.erase(*canonical);
  dirs_.erase(os::lexically_normal(dir));
}

Status PathScope::allow_file(const std::string& file) {
  if (!os::is_absolute(file)) return Status::InvalidArgument("path must be absolute");
  auto canonical = os::canonicalize(file);
  if (!canonical.ok()) return Status::NotFound("no such file: " + file);
  MutexLock l(mu_);
  files_.insert(std::move(*canonical));
  return Status::Ok();
}

bool PathScope::allows(const std::string& path) const {
  if (!os::is_absolute(path)) return false;
  auto canonical = os::canonicalize(path);
  return canonical.ok() && contains(*canonical);
}

bool PathScope::contains(const std::string& canonical) const {
  MutexLock l(mu_);
  if (files_.count(canonical) != 0) return true;
  for (const auto& d : dirs_) {
    if (os::is_within(d, canonical)) return true;
  }
  return false;
}

}  // namespace quillmar::config
