/*
 * Removes one entry, with all it holds, for a page. The arguments are first checked by form alone,
 * then split into the containing folder and the entry's name. That folder is opened once, and both
 * the scope check and the removal use it, so they cannot mean different places.
 */
#include "page_tree_removal.h"

#include <cerrno>

#include "quillmar/platform/confined_dir.h"
#include "quillmar/platform/fd_path.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"

namespace quillmar::shell {
namespace {

Result<std::string> absolute_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return Status::InvalidArgument(std::string("`") + key + "` must be a path");
  const std::string& path = it->get_ref<const std::string&>();
  if (os::holds_nul(path)) return Status::InvalidArgument(kNulInPath);
  if (!os::is_absolute(path)) return Status::InvalidArgument("path must be absolute: " + path);
  return os::lexically_normal(path);
}

// Zero means success, so a result can go straight into QM_TRY.
Status errno_status(int err) { return err == 0 ? Status::Ok() : Status::IoError(os::error_text(err)); }

}  // namespace

Reply remove_page_tree(const Json& args, const FsAllowed& allowed) {
  QM_ASSIGN_OR_RETURN(std::string root, absolute_arg(args, "root"));
  QM_ASSIGN_OR_RETURN(std::string path, absolute_arg(args, "path"));
  const auto below = os::split_below(root, path);
  if (!below) return Status::InvalidArgument("`path` must lie below `root`: " + path);
  auto folder = os::ConfinedDir::open(root, below->folder, os::MissingFolders::kRefuse);
  if (!folder.ok()) return errno_status(folder.error());
  // The scope is asked about the folder that was opened, wherever its names lead now.
  auto opened = os::descriptor_path(folder->native());
  // If the folder of /a/b/c really is /x/b, the scope is asked about /x/b/c. A folder whose place
  // cannot be told, or a missing scope, refuses.
  if (!opened.ok() || !allowed || !allowed(os::join(*opened, below->name), FsAccess::kWrite))
    return Status::Error("forbidden path: " + path);
  QM_TRY(errno_status(folder->remove_tree(below->name)));
  return null_reply();
}

}  // namespace quillmar::shell
