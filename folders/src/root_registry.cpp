/*
 * Keeps a map from notebook id to canonical root folder and answers whether a path falls under the
 * registered roots. Registration canonicalizes the root before storing it; the queries take a path
 * that is already canonical, since they compare it as given. Each operation locks the map for its
 * whole run and turns a failed lock into an error instead of an answer.
 */
#include "quillmar/folders/root_registry.h"

#include <functional>
#include <utility>

#include "quillmar/platform/paths.h"

namespace quillmar::folders {

namespace {

bool same_path(std::string_view a, std::string_view b) { return os::is_within(a, b) && os::is_within(b, a); }

// The folder that holds `root`; none for "/".
std::optional<std::string> vault_of(std::string_view root) {
  if (os::split_components(root).empty()) return std::nullopt;
  return os::parent_of(root);
}

// Whether some root admits the path; `if_empty` answers for an empty registry.
Result<bool> any_root_admits(NotebookRootIndex& index, bool if_empty,
                             const std::function<bool(const std::string& root)>& admits) {
  // The guard lives until return, so no registration can change the map under the loop or while
  // `admits` runs.
  auto roots = index.roots.lock();
  if (!roots.ok()) return Status::Error(std::string(kRootIndexPoisoned));
  if ((**roots).empty()) return if_empty;
  for (const auto& [id, root] : **roots) {
    if (admits(root)) return true;
  }
  return false;
}

}  // namespace

// Registering an id again replaces its root. If canonicalizing or locking fails, the earlier entry
// stays as it was.
Status register_notebook_root(NotebookRootIndex& index, const std::string& notebook_id, const std::string& root_path) {
  auto canonical = os::canonicalize(root_path);
  if (!canonical.ok()) return Status::Error("ノートブックルートパス正規化エラー: " + canonical.status().message());
  auto roots = index.roots.lock();
  if (!roots.ok()) return roots.take_status();
  (**roots).insert_or_assign(notebook_id, std::move(canonical).value());
  return Status::Ok();
}

// An id that was not registered is erased without complaint and still gives Ok.
Status unregister_notebook_root(NotebookRootIndex& index, const std::string& notebook_id) {
  auto roots = index.roots.lock();
  if (!roots.ok()) return roots.take_status();
  (**roots).erase(notebook_id);
  return Status::Ok();
}

Result<std::optional<std::string>> registered_root(NotebookRootIndex& index, const std::string& notebook_id) {
  auto roots = index.roots.lock();
  if (!roots.ok()) return Status::Error(std::string(kRootIndexPoisoned));
  auto it = (**roots).find(notebook_id);
  if (it == (**roots).end()) return std::optional<std::string>();
  // Copied out, because a reference into the map would outlive the lock.
  return std::optional<std::string>(it->second);
}

Result<bool> path_in_any_root(NotebookRootIndex& index, std::string_view canonical) {
  return any_root_admits(index, false, [&](const std::string& root) { return os::is_within(root, canonical); });
}

// With the root /v/NB this admits /v/NB/a and /v itself, but not /v/Other.
Result<bool> path_in_root_or_vault(NotebookRootIndex& index, std::string_view canonical) {
  return any_root_admits(index, true, [&](const std::string& root) {
    if (os::is_within(root, canonical)) return true;
    auto vault = vault_of(root);
    return vault && same_path(*vault, canonical);
  });
}

// With the root /v/NB this admits /v/Other, but not /v itself.
Result<bool> path_in_root_or_below_vault(NotebookRootIndex& index, std::string_view canonical) {
  return any_root_admits(index, true, [&](const std::string& root) {
    if (os::is_within(root, canonical)) return true;
    auto vault = vault_of(root);
    return vault && os::is_within(*vault, canonical) && !same_path(*vault, canonical);
  });
}

}  // namespace quillmar::folders
