#pragma once
// The check of a folder path that a command receives from the interface (a notebook or
// vault folder). The path must be absolute, hold no NUL byte and no ".." component, and
// name an existing folder (links followed). The text is returned unchanged: the files are
// then addressed by joining fixed names to it, so the check bounds what a command touches.
// Thread safety: blocking file calls, any thread.

#include <string>

#include "quillmar/records/result.h"

namespace quillmar::indexfiles {

struct FolderArgErrors {
  const char* invalid;    // blank, relative, NUL byte or a ".." component
  const char* not_found;  // the metadata cannot be read, for any reason
  const char* not_dir;    // something other than a folder
};

Result<std::string> validate_folder_arg(const std::string& text, const FolderArgErrors& errors);

// `validate_folder_arg` with the notebook texts, and then "not_a_notebook_root" when the
// folder has no ".notebookinfo" entry (of any kind).
Result<std::string> validate_notebook_path(const std::string& text);

// `validate_folder_arg` with the vault texts "invalid_vault_path", "vault_path_not_found"
// and "vault_path_not_dir".
Result<std::string> validate_vault_path(const std::string& text);

}  // namespace quillmar::indexfiles
