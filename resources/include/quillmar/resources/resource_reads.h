#pragma once
// Reading a notebook's resource files for the interface outside the vault scheme: what kind
// of file a resource is (with the name, type and size its chunk header keeps), a whole chunk
// file decrypted in memory, and a resource decrypted into a file the user chose.
// Nothing here changes a resource file; only write_resource_plaintext writes (its output).
// Thread safety: free functions, any thread; key locks are held one at a time and never
// while a file is touched.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/records/note_updates.h"
#include "quillmar/records/resource_records.h"
#include "quillmar/records/result.h"
#include "quillmar/resources/notebook_key.h"

namespace quillmar::resources {

// Largest non-chunk file the header probe reads whole to look at its JSON shape.
inline constexpr std::uint64_t kLegacySniffLimit = 67108864;
// Largest non-chunk file write_resource_plaintext decrypts whole in memory.
inline constexpr std::uint64_t kLegacyExportLimit = 268435456;
// The buffer the streamed export writes through.
inline constexpr std::size_t kExportWriteBuffer = 8192;

// The body of read_resource_v2_header. The key comes first, decoded without the byte cache:
// "notebook_key_unresolved", "invalid_master_key_format", "master key は 32 バイトである必要があります"
// (or a poisoned key lock) are its only errors. Every file problem is the "invalid" form; a
// chunk file whose header and meta read with the key is "v2v3"; a JSON object shaped like a
// legacy blob (a `nonce` of 24 hex digits, a non-empty all-hex `ciphertext`, the file at
// most kLegacySniffLimit bytes) is "legacy". The path is used as given (no flat fallback).
Result<records::ResourceV2Header> read_resource_header(NotebookKeyStates states, const std::string& resource_path,
                                                       const std::optional<std::string>& notebook_id);

// The body of decrypt_resource_v2: the whole chunk file (after the flat fallback) and its
// meta type. Errors: the key's, "ファイル読み込みエラー: {}", the header parser's (a legacy file
// is "v2マジックバイトが不正です", version 5 "未対応バージョン: 5"), the length check (a file must be
// exactly as long as its header fixes), the chunk readers'.
Result<records::DecryptedBytes> decrypt_resource_bytes(NotebookKeyStates states, const std::string& resource_path,
                                                       const std::optional<std::string>& notebook_id);

// The body of decrypt_resource_to_file: decrypts `resource_path` (after the flat fallback)
// into `output_path` through a temporary sibling "{output}.{16 hex}.tmp" that replaces it
// only when every byte is written; its folder must exist. An output path with a ".." piece ("/" and "\" both separate)
// is refused first with "出力先パスに親ディレクトリへの移動（..）が含まれています". Chunk files stream one record at a
// time (memory bounded by one record whatever the size); other files up to kLegacyExportLimit are decrypted whole. A
// chunk file must be exactly as long as its header fixes. On any failure the temporary file is removed and the output
// left as it was. Error texts: the key's, "ファイルオープンエラー: {}", "ヘッダー読み込みエラー: {}",
// "ソースファイルオープンエラー: {}", "固定ヘッダー読み込みエラー: {}", "暗号化メタ読み込みエラー: {}", the header
// parser's, the length check's, "出力ファイル作成エラー: {}", "シークエラー: {}", "チャンク{i}読み込みエラー: {}",
// "チャンク{i}の復号に失敗しました", "書き込みエラー: {}", "フラッシュエラー: {}",
// "メタデータ取得エラー: {}", the large-legacy refusal, the whole-file decryptor's,
// "出力ファイル書き込みエラー: {}", the replacement's.
Status write_resource_plaintext(NotebookKeyStates states, const std::string& resource_path,
                                const std::optional<std::string>& notebook_id, const std::string& output_path);

// True when a piece of `path` between separators ("/" or "\") is exactly "..".
bool has_parent_piece(std::string_view path);

}  // namespace quillmar::resources
