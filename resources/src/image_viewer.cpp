/*
 * Opens pictures in an outside viewer: plain ones from inside a registered root, encrypted ones by
 * way of a spool file. The encrypted path must create the spool, decrypt into it and confirm it in
 * that order, and the launcher gets the path the confirmation returns. A failure while decrypting
 * or confirming removes the spool file. The decrypt and confirm steps also serve the general
 * resource opener.
 */
#include "quillmar/resources/image_viewer.h"

#include <array>
#include <filesystem>

#include "path_names.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"
#include "quillmar/resources/resource_reads.h"

namespace quillmar::resources {

namespace {

constexpr std::array<std::string_view, 13> kImageExtensions = {"jpg", "jpeg", "jfif", "png",  "gif",  "webp", "bmp",
                                                               "tif", "tiff", "ico",  "heic", "heif", "avif"};

const char* const kNotImage = "画像形式のファイルのみ開けます";

Status launch_viewer(const Launcher& launch, const std::string& canonical) {
  if (Status s = launch(canonical); !s.ok()) return Status::Error("explorer.exe 起動エラー: " + s.message());
  return Status::Ok();
}

}  // namespace

// Judges the name alone, not the content: "a.JPG" passes whatever the file holds, and a name
// without an extension does not.
bool is_image_file_name(std::string_view path) {
  auto ext = detail::named_extension(path);
  if (!ext || !records::is_valid_utf8(*ext)) return false;
  const std::string lower = records::ascii_lower(*ext);
  for (std::string_view known : kImageExtensions) {
    if (lower == known) return true;
  }
  return false;
}

// The root and type checks both look at the canonical path, and that same path is launched, so a
// link counts as the file it leads to.
Status open_plain_image(folders::NotebookRootIndex& roots, const std::string& path, const Launcher& launch) {
  auto canonical = os::canonicalize(path);
  if (!canonical.ok()) return Status::Error("パス解決失敗: " + canonical.status().message());
  QM_ASSIGN_OR_RETURN(bool inside, folders::path_in_any_root(roots, *canonical));
  if (!inside) return Status::Error("Vault フォルダ外のパスは開けません");
  if (!is_image_file_name(*canonical)) return Status::Error(kNotImage);
  return launch_viewer(launch, *canonical);
}

// Checks all its input before creating anything, so a refusal leaves no file behind. On success
// the caller holds a registered spool path that still needs its plaintext.
Result<std::string> create_viewer_spool(const std::optional<std::string>& notebook_id,
                                        const std::optional<std::string>& output_name) {
  if (!output_name) return Status::InvalidArgument("output_name が必要です");
  if (!is_image_file_name(*output_name)) return Status::InvalidArgument(kNotImage);
  // A missing and an empty id are treated alike: the spool is created under a notebook's id, so
  // without one there is nothing to tie it to.
  if (!notebook_id || notebook_id->empty()) {
    return Status::Error("鍵未登録（notebookId なし）: フェイルクローズ");
  }
  // The extension can be dereferenced because is_image_file_name has already found one in the same
  // name. "Photo.PNG" asks for a spool file with "png".
  QM_ASSIGN_OR_RETURN(
      std::string spool,
      keys::create_plain_spool_file(*notebook_id, records::ascii_lower(*detail::named_extension(*output_name))));
  if (!records::is_valid_utf8(spool)) {
    keys::discard_spool_path(spool);
    return Status::Error("出力パス変換エラー");
  }
  return spool;
}

// Removes the spool file on failure, so callers can simply pass the status on. On success the
// plaintext is in place, but the path must still go through confirm_viewer_spool before it is
// launched.
Status decrypt_into_viewer_spool(NotebookKeyStates states, const std::string& resource_path,
                                 const std::optional<std::string>& notebook_id, const std::string& spool_path) {
  Status st = write_resource_plaintext(states, resource_path, notebook_id, spool_path);
  if (!st.ok()) {
    keys::discard_spool_path(spool_path);
    return st;
  }
  // The plaintext arrives by a rename of a new file, which has the default mode: it is made
  // the owner's alone again before any program is handed its path.
  std::error_code ec;
  // Replace sets the mode to exactly owner read and write, dropping whatever group and other bits
  // the new file had.
  std::filesystem::permissions(spool_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) {
    keys::discard_spool_path(spool_path);
    return Status::Error("spool_mode_failed: " + ec.message());
  }
  return Status::Ok();
}

// Must run after the write and before the launch. A path that is no longer registered has its file
// removed directly; the later refusals still have a registered path and discard it through the
// spool's own function.
Result<std::string> confirm_viewer_spool(const std::string& spool_path) {
  // The notebook was locked while the plaintext was written: its spools went with the key,
  // so whatever the write left at this path must not reach a viewer.
  if (!keys::is_spool_path(spool_path)) {
    (void)os::remove_file(spool_path);
    return Status::Error("鍵未登録（復号中にロックされた）: フェイルクローズ");
  }
  auto refuse = [&spool_path](std::string text) {
    keys::discard_spool_path(spool_path);
    return Status::Error(std::move(text));
  };
  auto file = os::canonicalize(spool_path);
  if (!file.ok()) return refuse("復号先パス解決失敗: " + file.status().message());
  // The folder is resolved as well as the file. If the temporary folder is itself reached through
  // a link, comparing the unresolved folder with the resolved file would refuse a correct path.
  auto folder = os::canonicalize(os::parent_of(spool_path));
  if (!folder.ok()) return refuse("temp パス解決失敗: " + folder.status().message());
  if (!os::is_within(*folder, *file) || *folder == *file) return refuse("復号先が一時フォルダ外です");
  return std::move(*file);
}

Status open_encrypted_image(NotebookKeyStates states, const std::string& resource_path,
                            const std::optional<std::string>& notebook_id,
                            const std::optional<std::string>& output_name, const Launcher& launch) {
  // An early return here has nothing to clean up, and the next two steps remove the spool file
  // themselves when they fail.
  QM_ASSIGN_OR_RETURN(std::string spool, create_viewer_spool(notebook_id, output_name));
  QM_TRY(decrypt_into_viewer_spool(states, resource_path, notebook_id, spool));
  QM_ASSIGN_OR_RETURN(std::string canonical, confirm_viewer_spool(spool));
  // A viewer that cannot start leaves the spool file registered, as a success does.
  return launch_viewer(launch, canonical);
}

}  // namespace quillmar::resources
