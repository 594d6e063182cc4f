#pragma once
// Opening an image in the desktop's default viewer. A plain image is opened where it lies
// inside a registered notebook root; an encrypted one is first decrypted into a new plain
// spool file, which stays until the notebook's spools are discarded (the viewer reads it
// after the command has answered). The viewer only ever gets a canonical path inside the
// folder it must lie in, and only for an image by its extension.
// Thread safety: free functions, any thread; the root index lock is held only for the
// containment test.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/records/result.h"
#include "quillmar/resources/notebook_key.h"

namespace quillmar::folders {
struct NotebookRootIndex;
}

namespace quillmar::resources {

// Starts the default program on a path (the host's opener).
using Launcher = std::function<Status(const std::string& path)>;

// True when the final name of `path` ends in one of the image extensions the viewer opens
// (the list is in the source), ASCII case ignored. A name whose only dot leads it has no
// extension.
bool is_image_file_name(std::string_view path);

// Plain mode: "パス解決失敗: {}", "NotebookRootIndex mutex poisoned", "Vault フォルダ外のパスは開けません",
// "画像形式のファイルのみ開けます", "explorer.exe 起動エラー: {}".
Status open_plain_image(folders::NotebookRootIndex& roots, const std::string& path, const Launcher& launch);

// The steps of encrypted mode, each its own call so that a lock between them can be met.
// 1. A new empty spool file named with the lower-cased extension of `output_name`:
//    "output_name が必要です", "画像形式のファイルのみ開けます", "鍵未登録（notebookId なし）: フェイルクローズ",
//    the spool's texts, "出力パス変換エラー".
Result<std::string> create_viewer_spool(const std::optional<std::string>& notebook_id,
                                        const std::optional<std::string>& output_name);
// 2. The resource decrypted into the spool file (write_resource_plaintext's texts), then made
//    mode 0600 ("spool_mode_failed: {}"); the spool file is discarded on failure.
Status decrypt_into_viewer_spool(NotebookKeyStates states, const std::string& resource_path,
                                 const std::optional<std::string>& notebook_id, const std::string& spool_path);
// 3. The spool file's canonical path, once it is known to be still registered and inside
//    the spool folder: "鍵未登録（復号中にロックされた）: フェイルクローズ" (the file is deleted),
//    "復号先パス解決失敗: {}", "temp パス解決失敗: {}", "復号先が一時フォルダ外です" (discarded).
Result<std::string> confirm_viewer_spool(const std::string& spool_path);

// The whole encrypted mode, the launch last ("explorer.exe 起動エラー: {}", the spool file kept).
Status open_encrypted_image(NotebookKeyStates states, const std::string& resource_path,
                            const std::optional<std::string>& notebook_id,
                            const std::optional<std::string>& output_name, const Launcher& launch);

}  // namespace quillmar::resources
