#pragma once
// The decoded-image cache ("vcache"): copies of decrypted resources kept in a per-notebook
// folder, each entry encrypted under the notebook's 32-byte master key. An entry is the
// file "<resource file name>.bin":
//   nonce (12, fresh random) | AES-256-GCM ciphertext of the payload (no associated data) | tag (16)
//   payload = MIME length (u32 little-endian) | MIME (UTF-8) | content bytes
// so the smallest entry is 28 bytes and an entry of n content bytes and MIME length m is
// 32 + m + n bytes. The folder and each entry carry the sync client's ignore mark.
// Thread safety: free functions; nothing serialises operations on one folder (the last
// replacement wins, a load racing a save or a sweep reads as no entry).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/note_updates.h"
#include "quillmar/records/result.h"

namespace quillmar::resources {

// Stores `bytes_base64` (standard, padded) with `mime` for the resource `resource_path`
// (only its file name is used). The folder is created (with its parents) and marked before
// anything else is checked; the entry is written to "<name>.tmp" and moved over the entry
// with atomic_replace_file, its rename waits off for this call. Errors:
// "key must be 32 bytes, got {n}" (nothing touched), "vcacheディレクトリ作成エラー: {}",
// "リソースパスからファイル名取得失敗: {path}", "base64デコードエラー: {}" (no temporary file),
// "AES-GCM暗号化エラー: {}", "vcache一時ファイル書き込みエラー: {}", or the replacement's text
// (the temporary file is removed then).
Status save_vcache_file(const std::string& vcache_dir, const std::string& resource_path, std::string_view bytes_base64,
                        std::string_view mime, crypto::ByteView key);

// The entry of `resource_path`, or none for every problem with the entry: missing, older
// than the resource (last-write times in nanoseconds; equal is fresh; a resource whose
// metadata cannot be read is not judged), unreadable, shorter than 28 bytes, failing
// authentication, a malformed payload, or a key that is not 32 bytes. The only error is
// "リソースパスからファイル名取得失敗: {path}". A stale entry is left on disk.
Result<std::optional<records::DecryptedBytes>> load_vcache_file(const std::string& resource_path,
                                                                const std::string& vcache_dir, crypto::ByteView key);

// Deletes the files directly in `vcache_dir` whose names end in ".bin" and are not in
// `keep` (exact comparison); answers how many deletions succeeded. Acts only when the
// folder's own name is exactly ".vcache" and it is a real folder (a link in its place is
// left alone); never enters sub-folders, removes a link entry as a link, never fails.
std::uint64_t sweep_vcache_dir(const std::string& vcache_dir, const std::vector<std::string>& keep);

}  // namespace quillmar::resources
