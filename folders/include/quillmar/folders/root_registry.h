#pragma once
// The routines every user of the notebook root registry calls: registering and removing a
// root, looking one up, and testing a canonical path against the registered roots.
// Containment is by whole path components, never by text prefix, so ".../Work2" is not
// inside ".../Work". Each routine holds the registry lock only for its map work; no file
// is touched while it is held.
// Thread safety: any thread.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/folders/folder_state.h"
#include "quillmar/records/result.h"

namespace quillmar::folders {

// What the registry readers answer when the lock was found poisoned.
inline constexpr std::string_view kRootIndexPoisoned = "NotebookRootIndex mutex poisoned";

// Makes `root_path` canonical before taking the lock, then stores it for `notebook_id`,
// replacing any earlier root of that id. Nothing else is checked (a file is stored like a
// folder). Errors: "ノートブックルートパス正規化エラー: <system text>" with the registry
// unchanged; "mutex poisoned: NotebookRootIndex".
Status register_notebook_root(NotebookRootIndex& index, const std::string& notebook_id, const std::string& root_path);

// Removes the id when present; an unknown id is no error. Error: "mutex poisoned: NotebookRootIndex".
Status unregister_notebook_root(NotebookRootIndex& index, const std::string& notebook_id);

// A copy of the id's canonical root, or none. Error: kRootIndexPoisoned.
Result<std::optional<std::string>> registered_root(NotebookRootIndex& index, const std::string& notebook_id);

// The scope rules take the canonical form of a requested path. Error: kRootIndexPoisoned.
//
// Inside some root; an empty registry admits nothing.
Result<bool> path_in_any_root(NotebookRootIndex& index, std::string_view canonical);
// Inside some root, or the very folder that holds it (the vault folder); an empty registry
// admits every path, and "/" as a root admits only what is inside it.
Result<bool> path_in_root_or_vault(NotebookRootIndex& index, std::string_view canonical);
// Inside some root, or inside the folder that holds it without being that folder; an empty
// registry admits every path.
Result<bool> path_in_root_or_below_vault(NotebookRootIndex& index, std::string_view canonical);

}  // namespace quillmar::folders
