/*
 * Hands a notebook's stored resources to an outside program, provided the resolved path lies in
 * the expected store folder under the notebook's registered root and the type is on a fixed list.
 * A plain file is launched by its canonical path. An encrypted one is first decrypted into a spool
 * file, and the launcher gets the confirmed path of that copy. The refusals made here are short
 * codes, some followed by the underlying message.
 */
#include "quillmar/resources/file_opener.h"

#include <array>

#include "path_names.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"

namespace quillmar::resources {

namespace {

// Types the desktop hands to a viewer or player; nothing here is ever run.
constexpr std::array<std::string_view, 27> kOpenable = {
    "pdf", "jpg", "jpeg", "jfif", "png", "gif",  "webp", "bmp", "tif", "tiff", "ico", "heic", "heif", "avif",
    "svg", "mp3", "m4a",  "wav",  "ogg", "flac", "aac",  "mp4", "mov", "webm", "mkv", "avi",  "m4v"};

const char* const kTypeRefused = "open_file_type_refused";

// The lower-cased extension of the final name, when it is one the list holds.
std::optional<std::string> openable_extension(std::string_view path) {
  auto found = detail::named_extension(path);
  if (!found) return std::nullopt;
  std::string ext = std::move(*found);
  if (!records::is_valid_utf8(ext)) return std::nullopt;
  // Lower-casing lets "PDF" match "pdf". The lower-cased form is also what the caller receives, so
  // the spool file gets its extension in that form.
  ext = records::ascii_lower(ext);
  for (std::string_view known : kOpenable) {
    if (ext == known) return ext;
  }
  return std::nullopt;
}

Status launch_file(const Launcher& launch, const std::string& canonical) {
  if (Status s = launch(canonical); !s.ok()) return Status::Error("open_file_launch_failed: " + s.message());
  return Status::Ok();
}

}  // namespace

bool is_outside_openable_name(std::string_view path) { return openable_extension(path).has_value(); }

// Resolves the path before judging it, so links and ".." count by where they lead. Callers must go
// on with the returned canonical path, since the checks say nothing about the path as it was
// given.
Result<std::string> confined_store_file(folders::NotebookRootIndex& roots, const std::string& notebook_id,
                                        const std::string& path, std::string_view store) {
  QM_ASSIGN_OR_RETURN(auto root, folders::registered_root(roots, notebook_id));
  if (!root) return Status::Error("open_file_not_registered");
  auto canonical = os::canonicalize(path);
  if (!canonical.ok()) return Status::Error("open_file_unresolved: " + canonical.status().message());
  if (!os::is_within(*root, *canonical) || *canonical == *root) return Status::Error("open_file_outside_store");
  // Below the root, some folder on the way to the file must be the store itself.
  const auto inside = os::split_components(std::string_view(*canonical).substr(root->size()));
  bool in_store = false;
  // The last component is the file's own name and is left out. With the store "resources",
  // "a/resources/x.pdf" passes, while "a/resources" leaves just "a" to compare and is refused.
  // Writing i + 1 < size also keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < inside.size(); ++i) in_store = in_store || inside[i] == store;
  if (!in_store) return Status::Error("open_file_outside_store");
  auto meta = os::stat_path(*canonical);
  if (!meta.ok() || !meta->is_regular) return Status::Error("open_file_not_a_file");
  return std::move(*canonical);
}

Status open_plain_resource_file(folders::NotebookRootIndex& roots, const std::string& notebook_id,
                                const std::string& path, const Launcher& launch) {
  QM_ASSIGN_OR_RETURN(std::string canonical, confined_store_file(roots, notebook_id, path, "resources"));
  // The type is read from the canonical name, so a link named "a.pdf" is judged by the file it
  // points to.
  if (!is_outside_openable_name(canonical)) return Status::Error(kTypeRefused);
  return launch_file(launch, canonical);
}

Status open_encrypted_resource_file(NotebookKeyStates states, folders::NotebookRootIndex& roots,
                                    const std::string& notebook_id, const std::string& resource_path,
                                    const std::string& output_name, const Launcher& launch) {
  // The type comes from the output name, because that extension is what the spool file will carry.
  // Testing it first means a refused type creates no file and decrypts nothing.
  auto ext = openable_extension(output_name);
  if (!ext) return Status::Error(kTypeRefused);
  QM_ASSIGN_OR_RETURN(std::string source, confined_store_file(roots, notebook_id, resource_path, "._data"));
  QM_ASSIGN_OR_RETURN(std::string spool, keys::create_plain_spool_file(notebook_id, *ext));
  // From here plaintext may be on disk. This step and the confirmation below both remove the spool
  // file when they fail, so returning early needs no clean-up here. The confirmation has to come
  // after the write, as it catches a notebook locked in the meantime.
  QM_TRY(decrypt_into_viewer_spool(states, source, notebook_id, spool));
  QM_ASSIGN_OR_RETURN(std::string canonical, confirm_viewer_spool(spool));
  // A program that cannot start leaves the spool file registered, to go with the others.
  return launch_file(launch, canonical);
}

}  // namespace quillmar::resources
