#pragma once
// A path scope: the folders a page may reach through one shell service (file access or the
// local-file URL). Each allowed folder admits itself and everything below it; a folder
// leaves only when withdrawn, and the scope is never saved. Single files can be admitted
// too (those the user dropped on a window), for the rest of the run.
// Thread safety: all methods from any thread.

#include <set>
#include <string>

#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/status.h"

namespace quillmar::config {

class PathScope final {
 public:
  PathScope() = default;
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

  // Allows `dir` (absolute) and everything below it. InvalidArgument for a relative path;
  // the folder is stored canonically when it exists, lexically normalised otherwise.
  Status allow_directory(const std::string& dir);
  // Takes back an allowed `dir`, in the form allow_directory stored it (or its lexical
  // form); folders allowed on their own stay.
  void withdraw_directory(const std::string& dir);
  // Allows the existing `file` (absolute) alone, by its canonical path; what lies below it
  // (when it is a folder) stays out. InvalidArgument for a relative path, NotFound when it
  // does not resolve.
  Status allow_file(const std::string& file);

  // True when `path` resolves (every link followed) inside an allowed folder.
  bool allows(const std::string& path) const;
  // True when `canonical`, already resolved by the caller (it may not exist yet), lies
  // inside an allowed folder; the disk is not consulted.
  bool contains(const std::string& canonical) const;

 private:
  mutable Mutex mu_;
  std::set<std::string> dirs_ GUARDED_BY(mu_);
  std::set<std::string> files_ GUARDED_BY(mu_);
};

}  // namespace quillmar::config
