#pragma once
// Writers of version-4 chunk files (layout in chunk_format.md). Every writer builds the
// file under a temporary sibling "{dest}.{16 hex}.tmp" and then puts it in the destination's
// place with os::atomic_replace_file (a refused rename is retried, then copied in place
// under its guards), so the destination is never seen half-written by a rename. Chunks are sealed under the
// file key derived from the master key and a fresh 16-byte salt.
// Thread safety: free functions. A streaming write of more than one chunk reads the source
// and seals chunks on a few worker threads of its own (the source is read by one of them at
// a time, in order); the file is written and the progress callback runs on the calling
// thread, between two records.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

using ChunkProgress = std::function<void()>;
using FileSalt = std::array<std::uint8_t, kFileSaltSize>;

// The streaming core: reads `declared_size` bytes from `source` in 1 MiB chunks, a few
// chunks ahead of the writing, calling `progress` after each record is written. Memory is
// a handful of records whatever the size. The source must yield exactly the declared
// size: fewer, or any byte beyond it, fails with
// "ソースの長さがヘッダーと一致しません（{read} / {declared}）". Other failures keep the
// format's texts ("tmpファイル作成エラー: ...", "ソースファイル読み込みエラー (chunk {i}): ...",
// write, flush, seek and flag texts, the replacement's text); the answer is the first
// failure in record order. A failure before the replacement removes the temporary file and
// leaves the destination untouched; a failed replacement leaves both as its text says.
// kEach flushes the file to the disk before it takes its name, and its folder after. kByCaller
// only renames it: for a file in a folder that the caller flushes whole (every file and
// folder) before anything relies on it, such as a staging copy before its final rename.
enum class FileFlush { kEach, kByCaller };

Status write_chunk_file_from_reader(ByteReader& source, std::uint64_t declared_size, const std::string& destination,
                                    ByteView master_key, std::string_view mime, std::string_view original_name,
                                    const ChunkProgress& progress, const FileSalt& salt,
                                    FileFlush flush = FileFlush::kEach);

// Streams a file: "key must be 32 bytes, got {n}", "ソースファイルメタデータ取得エラー: ...",
// "ソースファイルオープンエラー: ...", then the streaming core with a fresh salt.
Status encrypt_file_to_chunk_file(const std::string& source, const std::string& destination, ByteView master_key,
                                  std::string_view mime, std::string_view original_name, const ChunkProgress& progress,
                                  FileFlush flush = FileFlush::kEach);

// Streams a reader of a declared length, with a fresh salt and no progress.
Status encrypt_reader_to_chunk_file(ByteReader& source, std::uint64_t declared_size, const std::string& destination,
                                    ByteView master_key, std::string_view mime, std::string_view original_name);

// Seals a few records at a time in place into a buffer the calling thread keeps and writes
// them to the temporary file ("tmp書き込みエラー: ..."; a temporary file that could not be
// written whole is removed), then replaces the destination; when the replacement fails
// the temporary file stays, as its text says. The bytes are build_chunk_file_image's.
Status write_chunk_file_from_bytes(ByteView plaintext, const std::string& destination, ByteView master_key,
                                   std::string_view mime, std::string_view original_name);

// The chunk file `source` of `size` bytes, its header parsed under `source_key` and known
// to fit the file (check_plain_size_fits), written again as a version-4 file at
// `destination` under `dest_key` with `mime` and `original_name`, the plaintext never
// gathered: the chunk pipeline's workers read each record at its place, open it, seal it
// again and write it at its place in the new file. Only for
// files laid out as the writers lay them (1 MiB records adding up to the header's plain
// size): false, with nothing done, for any other, which the caller decrypts whole instead.
// The failures are those of reading the file ("ファイル読み込みエラー: ..."), of
// decrypt_chunks_in_buffer and then of write_chunk_file_from_bytes, in that order: a
// record that does not open is told even when a write before it failed.
Result<bool> reseal_chunk_file_as_v4(SeekableReader& source, std::uint64_t size, const ChunkFileHeader& header,
                                     ByteView source_key, const std::string& destination, ByteView dest_key,
                                     std::string_view mime, std::string_view original_name);

// A written file's MIME type and original name.
struct TypeAndName {
  std::string_view mime;
  std::string_view original_name;
};

// reseal_chunk_file_as_v4 of the file at `source_path`, when it opens, its head reads and it
// is a chunk file of version 2 to `max_version`; its header is parsed under `source_key` and
// checked to fit the file first, and those refusals are the answer. The type and name
// written are `type_and_name`, or the header's. False, with nothing done, for a file that
// cannot be opened or read here, another format or version, or another layout: the caller
// reads it whole instead, so that its failures read as they always did.
Result<bool> reseal_chunk_file_at(const std::string& source_path, std::uint8_t max_version, ByteView source_key,
                                  const std::string& destination, ByteView dest_key,
                                  const std::optional<TypeAndName>& type_and_name);

// The in-memory image of a complete version-4 file under a given salt; the building
// block of write_chunk_file_from_bytes, deterministic for fixed inputs.
Result<Bytes> build_chunk_file_image(ByteView plaintext, ByteView master_key, std::string_view mime,
                                     std::string_view original_name, const FileSalt& salt);

}  // namespace quillmar::crypto
