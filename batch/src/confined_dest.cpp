#include "confined_dest.h"

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "quillmar/crypto/notebook_identity.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"

namespace quillmar::batch {

std::string confining_root(const std::string& path) {
  if (!os::is_absolute(path) || os::holds_nul(path)) return {};
  const std::vector<std::string> parts = os::split_components(path);
  for (const std::string& p : parts) {
    if (p == "." || p == "..") return {};
  }
  // The folders above the destination, outermost first.
  std::vector<std::string> above;
  std::string at;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) above.push_back(at += "/" + parts[i]);
  // A notebook's root is a marked folder that is itself no link. What lies above it is the
  // user's own layout (a home folder or a vault kept behind a link of theirs), so a marked
  // folder counts wherever it is; a link never counts as a root, even one that leads to a
  // marked folder, and the confined open below the root refuses any link on the way down.
  for (const std::string& folder : above) {
    auto st = os::lstat_path(folder);
    if (!st.ok() || st->is_link || !st->is_dir) continue;
    auto marked = crypto::notebook_marker_exists(folder);
    if (marked.ok() && *marked) return folder;
  }
  // No notebook: the deepest folder reached without a link anyone but the system made. A
  // link the user's programs or a sync client put there may lead anywhere, into another
  // notebook too, so the root stays above it and the confined open refuses it.
  std::string reached = "/";
  for (const std::string& folder : above) {
    auto st = os::lstat_path(folder);
    if (!st.ok()) break;
    if (st->is_link) {
      if (!os::made_by_system(*st)) break;
      auto target = os::stat_path(folder);
      if (!target.ok() || !target->is_dir) break;
    } else if (!st->is_dir) {
      break;
    }
    reached = folder;
  }
  return reached;
}

os::SysResult<os::ConfinedDir> open_folder_of(const std::string& path, os::MissingFolders missing) {
  const std::string root = confining_root(path);
  const auto below = os::split_below(root, path);
  if (!below) return os::SysResult<os::ConfinedDir>::failure(EXDEV);
  return os::ConfinedDir::open(root, below->folder, missing);
}

bool folder_is_confined(const std::string& folder) {
  return open_folder_of(os::join(folder, "x"), os::MissingFolders::kRefuse).ok();
}

Result<os::ConfinedTarget> open_dest(const std::string& root, const std::string& path, os::MissingFolders missing,
                                     std::string_view missing_text) {
  auto target = os::open_confined_target(root, path, missing);
  if (target.ok()) return std::move(*target);
  if (target.error() == ENOENT) return Status::IoError(std::string(missing_text) + os::error_text(ENOENT));
  return Status::IoError(fmt::format("dest_refused: {}: {}", path, os::error_text(target.error())));
}

Result<os::ConfinedTarget> open_confined_dest(const std::string& path, os::MissingFolders missing,
                                              std::string_view missing_text) {
  return open_dest(confining_root(path), path, missing, missing_text);
}

Status restated(Status status, const os::ConfinedTarget& target, const std::string& path) {
  if (status.ok()) return status;
  return Status(status.code(), os::restate_paths(status.message(), target.dir, os::parent_of(path)));
}

}  // namespace quillmar::batch
