#pragma once
// A path scope: the folders a page may reach through one shell service (file access or the
// local-file URL). Each allowed folder admits itself and everything below it; a folder
// leaves only when withdrawn, and the scope is never saved. Single files can be admitted
// too, for the rest of the run: those the user dropped on a window or picked to open for
// reading only, the answer of a save dialog for writing (and reading) that one file.
// Thread safety: all methods from any thread.

#include <map>
#include <set>
#include <string>

#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/status.h"

namespace quillmar::config {

class PathScope final {
 public:
  // What a page may do with a path: look at it and read it, or also change it (write,
  // make, remove, rename). An allowed folder admits both.
  enum class Access { kRead, kWrite };

  PathScope() = default;
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

  // Allows `dir` (absolute) and everything below it. InvalidArgument for a relative path;
  // the folder is stored canonically when it exists, lexically normalised otherwise.
  Status allow_directory(const std::string& dir);
  // Takes back an allowed `dir`, in the form allow_directory stored it (or its lexical
  // form); folders allowed on their own stay.
  void withdraw_directory(const std::string& dir);
  // Allows the existing `file` (absolute) alone for reading, by its canonical path; what
  // lies below it (when it is a folder) stays out. InvalidArgument for a relative path,
  // NotFound when it does not resolve.
  Status allow_file(const std::string& file);
  // Allows writing the one file `file` (absolute), which need not exist yet: its folder
  // must, and the file is kept by that folder's canonical path and its own name (a link
  // there is written as the link, never followed). InvalidArgument for a relative path or
  // one without a file name, NotFound when the folder does not resolve.
  Status allow_file_for_writing(const std::string& file);

  // True when `path` resolves (every link followed) inside an allowed folder, or is a file
  // allowed for reading or writing.
  bool allows(const std::string& path) const;
  // True when `canonical`, already resolved by the caller (it may not exist yet), lies
  // inside an allowed folder or is a file allowed for `access`; the disk is not consulted.
  bool contains(const std::string& canonical, Access access = Access::kWrite) const;

 private:
  mutable Mutex mu_;
  std::set<std::string> dirs_ GUARDED_BY(mu_);
  std::map<std::string, Access> files_ GUARDED_BY(mu_);
};

}  // namespace quillmar::config
