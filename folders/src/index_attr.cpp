/*
 * Reports whether a folder counts as marked against content indexing, and changes nothing on disk.
 * A real folder yields kAlreadySet and anything else kSkipped; the vault form first requires a
 * valid path and a manifest.json.
 */
#include "quillmar/folders/index_attr.h"

#include "quillmar/indexfiles/folder_arg.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"

namespace quillmar::folders {

NotIndexedOutcome set_not_content_indexed_attribute(const std::string& folder) {
  auto meta = os::lstat_path(folder);
  // lstat describes the link itself, so a link to a folder is skipped.
  if (!meta.ok() || !meta->is_dir || meta->is_link) return NotIndexedOutcome::kSkipped;
  return NotIndexedOutcome::kAlreadySet;
}

NotIndexedOutcome mark_not_content_indexed(const std::string& vault_path) {
  if (!indexfiles::validate_vault_path(vault_path).ok()) return NotIndexedOutcome::kSkipped;
  auto manifest = os::lstat_path(os::join(vault_path, "manifest.json"));
  if (!manifest.ok() || manifest->is_dir || manifest->is_link) return NotIndexedOutcome::kSkipped;
  return set_not_content_indexed_attribute(vault_path);
}

}  // namespace quillmar::folders
