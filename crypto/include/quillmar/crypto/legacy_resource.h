#pragma once
// The legacy single-blob resource format (an EncryptedBlob as JSON whose plaintext is
// {"base64": "..."}), format detection between it and the chunk format, MIME sniffing
// of legacy plaintexts, and the flat-layout fallback of resource paths. Nothing here
// writes files. Thread safety: free functions.

#include <string>
#include <string_view>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

enum class EncryptedFileFormat { kChunkFile, kLegacyResource, kUnknown };

// "KQ" at the start of 2 bytes or more: chunk file; else "{" first: legacy; else unknown.
EncryptedFileFormat detect_encrypted_format(ByteView first_bytes);

// The MIME type of a legacy plaintext by its signature; "application/octet-stream" when
// no typed signature matches first.
std::string sniff_legacy_mime(ByteView plaintext);

// "レガシーエンベロープ parse 失敗: {detail}", the texts of decrypt_blob,
// "レガシー本体 parse 失敗: {detail}", "base64 デコード失敗: {detail}",
// "レガシーリソースに base64 がありません". The decrypted JSON text is wiped on every path.
Result<Bytes> decrypt_legacy_resource(ByteView file_bytes, ByteView master_key);

struct DecryptedResource {
  Bytes plaintext;
  std::string mime;
};

// Reads the whole file ("ファイル読み込みエラー: {detail}"), detects its format and decrypts
// it: a chunk file with its meta MIME type, a legacy resource with the sniffed one;
// anything else "判定できない形式です（KQ チャンク形式でもレガシーJSONでもありません）".
Result<DecryptedResource> decrypt_file_any_format(const std::string& path, ByteView master_key);
// The same with the caller's buffers, which a worker keeps from file to file: `file`
// receives the file's bytes, `plaintext` the plaintext (it must hold nothing secret on
// entry: new, or wiped over its size); the answer is the MIME type.
Result<std::string> decrypt_file_any_format_into(const std::string& path, ByteView master_key, std::string& file,
                                                 Bytes& plaintext);

// decrypt_file_any_format_into on a file's bytes already held (read through a descriptor
// the caller checked, say): the format's detection and decryption alone.
Result<std::string> decrypt_bytes_any_format_into(ByteView bytes, ByteView master_key, Bytes& plaintext);

// The chunk-file branch of decrypt_file_any_format_into, for a file whose bytes are
// already held: the header's texts, the size check, then the chunks into `plaintext`
// (same entry condition); the answer is the MIME type.
Result<std::string> decrypt_chunk_file_bytes_into(ByteView bytes, ByteView master_key, Bytes& plaintext);

// When `path` is missing and its grandparent folder is named exactly "._data", the same
// file name directly inside "._data" if that exists (one "[resource] flat fallback"
// line on stderr); otherwise `path` unchanged. Never fails.
std::string resolve_resource_shard_fallback(const std::string& path);

}  // namespace quillmar::crypto
