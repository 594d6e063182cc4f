#pragma once
// The chunked encrypted file format of encrypted note content and resources (layout in
// chunk_format.md beside this header): header, encrypted meta block, then records of up
// to one chunk each, sealed with AES-256-GCM under fixed nonces and bound to the header,
// their index and the chunk count. Versions 2, 3 and 4 are read; the writers are in
// chunk_file_writer.h. Readers change nothing on disk.
// Thread safety: free functions; a ChunkFileHeader is a value owned by one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto {

inline constexpr std::uint32_t kWriterChunkSize = 1024 * 1024;
inline constexpr std::uint32_t kMaxChunkSize = 64 * 1024 * 1024;
inline constexpr std::size_t kRecordOverhead = 28;  // nonce 12 + tag 16
inline constexpr std::size_t kHeaderV2Size = 28;
inline constexpr std::size_t kHeaderV3Size = 32;
inline constexpr std::size_t kHeaderV4Size = 40;

struct ChunkFileHeader {
  std::uint8_t version = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t plain_size = 0;
  std::uint64_t data_offset = 0;  // header length + meta length
  Bytes raw_header;               // as read; input of the chunk AAD
  SecretBytes file_key;           // version 4 only
  std::string mime;               // "application/octet-stream" when the meta has none
  std::string original_name;      // "" when the meta has none

  // Plain length of record i (the last may be short; an index past the end is full).
  std::uint64_t record_plain_length(std::uint32_t index) const;
  std::uint64_t record_offset(std::uint32_t index) const {
    return data_offset + static_cast<std::uint64_t>(index) * (chunk_size + kRecordOverhead);
  }
};

// max(1, ceil(plain_size / chunk_size)), in 64 bits so that overflow shows.
std::uint64_t expected_chunk_count(std::uint64_t plain_size, std::uint32_t chunk_size);

// True when the file opens and its first 3 bytes are "KQ" and a version 2, 3 or 4.
bool probe_chunk_file_magic(const std::string& path);
// The same test on bytes already read (the file's first 3 or more).
bool has_chunk_file_magic(ByteView first_bytes);

// Parses a header and its meta block from the front of `bytes` (more may follow). Errors
// in the format's order: "ヘッダーが短すぎます", "v2マジックバイトが不正です",
// "未対応バージョン: {v}", "ヘッダーが短すぎます", "チャンクサイズが大きすぎます: {n}",
// "malformed chunk header: ..." (chunk size 0, chunk count that does not match the plain
// size, meta length below 12), "master_key must be 32 bytes, got {n}",
// "暗号化メタデータが短すぎます", "暗号化メタの復号に失敗しました", "メタJSON解析エラー: {detail}".
Result<ChunkFileHeader> parse_chunk_file_header(ByteView bytes, ByteView master_key);

// Reads exactly the header and the meta block from a reader positioned at the start and
// leaves it at the data offset. Adds "ヘッダープローブエラー: {detail}",
// "固定ヘッダー読み込みエラー: {detail}", "暗号化メタ読み込みエラー: {detail}", and refuses a
// plain size larger than the whole file as malformed.
Result<ChunkFileHeader> read_chunk_file_header(SeekableReader& file, ByteView master_key);
// Opens `path` ("ファイルオープンエラー: {detail}") and reads its header.
Result<ChunkFileHeader> read_chunk_file_header_at(const std::string& path, ByteView master_key);

// "malformed chunk header: plain size {p} exceeds file length {n}" when the declared
// plain size cannot fit in a file of `file_length` bytes.
Status check_plain_size_fits(const ChunkFileHeader& header, std::uint64_t file_length);

// "malformed chunk header: file length {n} is not the {m} bytes its header fixes" unless
// the file holds exactly its header, meta block and records (data offset + plain size +
// 28 x chunk count): bytes after the last record, or a short last record, are refused.
Status check_complete_length(const ChunkFileHeader& header, std::uint64_t file_length);

// The associated data of chunk `index`: the raw header with byte 3 zeroed, then the
// index and the count as big-endian u32 (36, 40 or 48 bytes).
Bytes chunk_aad_v2(ByteView raw_header, std::uint32_t index, std::uint32_t count);
Bytes chunk_aad_v3(ByteView raw_header, std::uint32_t index, std::uint32_t count);
Bytes chunk_aad_v4(ByteView raw_header, std::uint32_t index, std::uint32_t count);

// Chunk `index` of a file held whole in memory. "チャンク{i}: データが短すぎます" when the
// record's nonce lies beyond the buffer, "チャンク{i}の復号に失敗しました" on authentication.
Result<Bytes> decrypt_chunk_in_buffer(ByteView file, const ChunkFileHeader& header, ByteView master_key,
                                      std::uint32_t index);
// The plain length chunk `index` of a file held in memory has there (the bytes up to one
// record, less its nonce and tag), with the failures of decrypt_chunk_in_buffer that the
// lengths alone tell.
Result<std::size_t> chunk_length_in_buffer(ByteView file, const ChunkFileHeader& header, std::uint32_t index);
// decrypt_chunk_in_buffer opening straight into `out`, which holds at least the chunk's
// length (chunk_length_in_buffer); the answer is that length. `out` is wiped on failure.
Result<std::size_t> decrypt_chunk_in_buffer_into(ByteView file, const ChunkFileHeader& header, ByteView master_key,
                                                 std::uint32_t index, std::uint8_t* out);
// Every chunk of a file held in memory into `out`, one after another, sized once, under one
// cipher. `out` must hold nothing secret on entry (new, or wiped over its size): a worker
// keeps one buffer, whose size is reused. The first failure in chunk order; `out` is wiped
// and empty then.
Status decrypt_chunks_in_buffer(ByteView file, const ChunkFileHeader& header, ByteView master_key, Bytes& out);
// Chunk `index` read from `file` (it seeks itself): "シークエラー: {detail}",
// "チャンク{i}読み込みエラー: {detail}", "チャンク{i}の復号に失敗しました".
Result<Bytes> read_decrypt_chunk(SeekableReader& file, const ChunkFileHeader& header, ByteView master_key,
                                 std::uint32_t index);
// read_decrypt_chunk into buffers the caller keeps from chunk to chunk, so that a reader
// going through a file neither allocates nor faults in fresh pages for each chunk: the
// sealed record lands in `record`, the plain chunk in `plain` (both resized to fit; what
// `plain` held before is overwritten). `plain` is wiped and empty on failure.
Status read_decrypt_chunk_into(SeekableReader& file, const ChunkFileHeader& header, ByteView master_key,
                               std::uint32_t index, Bytes& record, Bytes& plain);

struct DecryptedFile {
  Bytes plaintext;
  std::string mime;
};
// The whole plaintext and the meta MIME type.
Result<DecryptedFile> decrypt_chunk_file_at(const std::string& path, ByteView master_key);
// The same from a reader positioned anywhere (the header is read from its start).
Result<DecryptedFile> decrypt_chunk_file(SeekableReader& file, ByteView master_key);

struct DecryptedRange {
  Bytes bytes;
  std::string mime;
  std::uint64_t plain_size = 0;
};
// Bytes first..last (both included; last is clamped to the end). "range out of bounds"
// when first >= plain size, "range invalid" when last < first after clamping, "range
// trim error: chunk decode size mismatch" when the chunks hold too few bytes. Only the
// chunks that overlap the range are read.
Result<DecryptedRange> decrypt_chunk_file_range(const std::string& path, std::uint64_t first, std::uint64_t last,
                                                ByteView master_key);
// The same from a reader positioned anywhere (the header is read from its start).
Result<DecryptedRange> decrypt_chunk_file_range(SeekableReader& file, std::uint64_t first, std::uint64_t last,
                                                ByteView master_key);

// Decrypts `source` into `sink` in record order, opening a few records ahead on worker
// threads of its own; memory is a handful of records whatever the size. The first error in
// record order: of the chunk readers, or "出力書き込みエラー: {detail}" from the sink.
Status decrypt_chunk_file_to_writer(SeekableReader& source, ByteView master_key, FileWriter& sink);
// Streams the plaintext of `source` into `destination` through a temporary sibling
// "{dest}.{16 hex}.tmp" that replaces the destination only when every chunk has
// authenticated (os::atomic_replace_file); on any failure the temporary file is removed,
// and the destination is untouched unless the replacement's in-place copy failed (its
// text says how the destination was left).
Status decrypt_chunk_file_to_path(const std::string& source, const std::string& destination, ByteView master_key);

}  // namespace quillmar::crypto
