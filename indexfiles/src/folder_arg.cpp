/*
 * Checks folder paths in two stages: first the text alone, then the file system, so a malformed
 * path is refused without touching the disk. The notebook and vault variants supply their own
 * error texts, and the notebook one also looks for a marker entry.
 */
#include "quillmar/indexfiles/folder_arg.h"

#include <filesystem>
#include <system_error>

#include "quillmar/platform/paths.h"

namespace quillmar::indexfiles {

Result<std::string> validate_folder_arg(const std::string& text, const FolderArgErrors& errors) {
  // A NUL byte would cut the path short at the system call, naming another folder than
  // the one checked here.
  if (!os::is_absolute(text) || text.find('\0') != std::string::npos) return Status::Error(errors.invalid);
  for (const auto& c : os::split_components(text)) {
    // Only a whole component counts: "/n/../x" is refused, while "/n/a..b" passes.
    if (c == "..") return Status::Error(errors.invalid);
  }
  std::error_code ec;
  const auto st = std::filesystem::status(text, ec);
  // Both tests are needed to cover a failed status call and one that reports a missing entry
  // without an error.
  if (ec || !std::filesystem::exists(st)) return Status::Error(errors.not_found);
  if (!std::filesystem::is_directory(st)) return Status::Error(errors.not_dir);
  return text;
}

Result<std::string> validate_notebook_path(const std::string& text) {
  static constexpr FolderArgErrors kErrors{"invalid_notebook_path", "notebook_path_not_found", "notebook_path_not_dir"};
  QM_ASSIGN_OR_RETURN(std::string folder, validate_folder_arg(text, kErrors));
  std::error_code ec;
  const auto info = std::filesystem::status(os::join(folder, ".notebookinfo"), ec);
  if (ec || !std::filesystem::exists(info)) return Status::Error("not_a_notebook_root");
  return folder;
}

Result<std::string> validate_vault_path(const std::string& text) {
  static constexpr FolderArgErrors kErrors{"invalid_vault_path", "vault_path_not_found", "vault_path_not_dir"};
  return validate_folder_arg(text, kErrors);
}

}  // namespace quillmar::indexfiles
