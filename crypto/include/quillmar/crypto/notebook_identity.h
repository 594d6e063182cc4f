#pragma once
// Whether two folders are the same notebook, and whether a path stays inside a
// notebook folder: the identity key of a `.notebookinfo` document, path containment
// (whole components compared exactly: a folder whose name differs only in letter case is
// another folder here), the filter of unsafe relative paths, the notebook marker test and
// the guarded folder creation below a root.
// Thread safety: free functions without shared state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/records/json.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

// Every backslash replaced by "/", then trailing "/" removed.
std::string normalize_slashes_copy(std::string_view path);

// "enc:" + hex SHA-256 of encryption.salt, or "pid:" + persistentId, or none.
std::optional<std::string> notebook_identity_key(const Json& document);

// The relative path of `path` under `root` ("" for the same folder), or none when it is
// not inside or the part below the root is not a clean relative path
// (safe_relative_components). Both are split at "/" only (a backslash belongs to a name),
// repeated and trailing "/" are ignored, and the root's components must begin the path's
// exactly, byte for byte: "/a/b" holds "/a/b/c" but neither "/a/bc" nor "/a/B/c". A root
// without components ("" or "/") and a relative path under an absolute root, or the other
// way round, hold nothing.
std::optional<std::string> path_under_root(std::string_view root, std::string_view path);

// The components of a clean relative path, or none when it is absolute, has a drive
// prefix, or a component that is empty, ".", "..", holds ":" or NUL, or ends in a
// space or a dot. The empty text gives an empty list.
std::optional<std::vector<std::string>> safe_relative_components(std::string_view relative);

// Whether `folder` holds ".notebookinfo", ".migrating" or "._migration_temp", tested in
// that order; the first test that fails with an I/O error (other than not found)
// answers that error. Also known to callers as has_notebook_marker and
// migration_marker_exists.
Result<bool> notebook_marker_exists(const std::string& folder);

enum class NotebookPathOutcome { kOk, kNotNotebookRoot, kRootUnverified, kNotUnderRoot, kDirCreateFailed };

struct NotebookPathCheck {
  NotebookPathOutcome outcome = NotebookPathOutcome::kOk;
  std::string path;    // kOk: root joined with the components
  std::string detail;  // kRootUnverified / kDirCreateFailed: the system's error text
  bool ok() const { return outcome == NotebookPathOutcome::kOk; }
  // "notebook_root_not_writable", "notebook_root_unverified: {detail}",
  // "not_under_notebook_root", "dir_create_failed: {detail}"; "" for kOk.
  std::string error_text() const;
};

// Creates the folders of `path` below the notebook `root` one level at a time, after
// the containment and marker tests have passed, never through a symbolic link below the
// root (one on the way answers kNotUnderRoot); a vanished parent re-tests the marker and
// is retried once per call. Creates nothing before the tests pass; leaves what it
// created when a later level fails.
NotebookPathCheck check_notebook_path(const std::string& root, const std::string& path);

}  // namespace quillmar::crypto
