/*
 * Describes encrypted resource files, decrypts them to base64 or exports their plaintext to
 * another file. The entry points resolve the notebook's key and, for decryption and export, a
 * fallback location for the source. The header read and the export probe the first three bytes to
 * tell chunk files from the legacy format; the base64 path parses its input as a chunk file
 * straight away. Chunk files are exported one record at a time and legacy files whole, both
 * through a temporary file. Buffers of decrypted bytes are wiped once they have been used.
 */
#include "quillmar/resources/resource_reads.h"

#include <memory>

#include "key_access.h"
#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/gcm.h"
#include "quillmar/crypto/legacy_resource.h"
#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/base64.h"
#include "quillmar/records/json.h"

namespace quillmar::resources {

namespace {

constexpr std::size_t kMasterKeySize = 32;

// "KQ" and a version this program reads.
bool is_chunk_probe(std::string_view head) {
  // The version is a raw byte, not a digit: 'K', 'Q', 0x03 passes, while the text "KQ3" has 0x33
  // (51) in third place and fails.
  return head.size() >= 3 && head[0] == 'K' && head[1] == 'Q' && head[2] >= 2 && head[2] <= 4;
}

// An empty string passes, so the caller has to rule it out where it matters.
bool all_hex(std::string_view s) {
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// An `exact_length` of 0 means any length except empty; otherwise the text must have exactly that
// many digits.
bool is_hex_member(const Json& object, const char* key, std::size_t exact_length) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  if (exact_length != 0 ? text.size() != exact_length : text.empty()) return false;
  return all_hex(text);
}

// The shape of a legacy blob, without decrypting anything.
records::ResourceV2Header sniff_legacy(const std::string& path) {
  const records::ResourceV2Header invalid = records::ResourceHeaderInvalid{};
  auto st = os::stat_path(path);
  // The size is tested first so that a huge file is not read at all; the limited read still holds
  // if the file grows in between.
  if (!st.ok() || st->size > kLegacySniffLimit) return invalid;
  auto text = os::read_file_limited(path, kLegacySniffLimit);
  if (!text.ok()) return invalid;
  auto value = json::parse(*text);
  if (!value.ok() || !value->is_object()) return invalid;
  // 24 hex digits spell a 12-byte nonce, the usual length for GCM. The ciphertext may have any
  // length but must not be empty.
  if (!is_hex_member(*value, "nonce", 24) || !is_hex_member(*value, "ciphertext", 0)) return invalid;
  return records::ResourceHeaderLegacy{};
}

// The key bytes: the key text first, then the byte cache (or a fresh decode).
Result<crypto::SecretBytes> cached_key(NotebookKeyStates states, const crypto::SecretBytes& key_text) {
  return detail::cached_or_decoded(states.cache, key_text);
}

// The status code is kept, so callers can still branch on it; only the message changes.
Status with_prefix(const char* prefix, const Status& st) { return Status(st.code(), prefix + st.message()); }

// Streams every record of an opened chunk file into `out`, reusing one record buffer.
Status stream_chunks(crypto::SeekableReader& source, const crypto::ChunkFileHeader& header, crypto::ByteView master_key,
                     crypto::FileWriter& out) {
  // Version 4 files carry their own key in the header; in versions 2 and 3 the records are sealed
  // under the master key itself.
  const crypto::ByteView key = header.version == 4 ? header.file_key.view() : master_key;
  // The first record is the longest one.
  crypto::SecretBytes record(header.record_plain_length(0) + crypto::kRecordOverhead);
  for (std::uint32_t i = 0; i < header.chunk_count; ++i) {
    const std::size_t length = header.record_plain_length(i);
    const std::string index = std::to_string(i);
    if (Status st = source.seek(header.record_offset(i)); !st.ok()) return with_prefix("シークエラー: ", st);
    if (Status st = crypto::read_exact(source, record.data(), length + crypto::kRecordOverhead); !st.ok()) {
      return Status(st.code(), "チャンク" + index + "読み込みエラー: " + st.message());
    }
    // The associated data is built from the raw header, the record's index and the record count. A
    // record moved to another position, or one read under an altered header or count, therefore
    // fails its tag check instead of decrypting.
    const crypto::Bytes aad = header.version == 2   ? crypto::chunk_aad_v2(header.raw_header, i, header.chunk_count)
                              : header.version == 3 ? crypto::chunk_aad_v3(header.raw_header, i, header.chunk_count)
                                                    : crypto::chunk_aad_v4(header.raw_header, i, header.chunk_count);
    // A record is laid out as nonce, ciphertext, tag. The nonce stays at the front of the buffer
    // while the rest is opened behind it.
    std::uint8_t* sealed = record.data() + crypto::kGcmNonceBytes;
    // Opened in place: the plaintext takes the ciphertext's bytes.
    if (!crypto::gcm_open(key, record.data(), aad, {sealed, length + crypto::kGcmTagBytes}, sealed).ok()) {
      return Status::Corruption("チャンク" + index + "の復号に失敗しました");
    }
    // Reached only after the record's tag has been verified, so unauthenticated bytes never get to
    // the output.
    if (Status st = out.write(sealed, length); !st.ok()) return with_prefix("書き込みエラー: ", st);
  }
  // Closing belongs to the write: an error that shows up only when buffered data is flushed must
  // be known before the file replaces the output.
  if (Status st = out.close(); !st.ok()) return with_prefix("フラッシュエラー: ", st);
  return Status::Ok();
}

// The output is written to a fresh temporary sibling that replaces `output_path` only once
// every byte is in it; on any failure the temporary file goes and the output is untouched.
template <class Write>
Status write_through_temp(const std::string& output_path, Write&& write) {
  // The sibling lies in the output's own folder, so the replacement stays within one file system.
  // The random part keeps two exports to the same target from sharing a temporary file.
  const std::string temp = output_path + "." + os::random_hex(8) + ".tmp";
  auto out = crypto::FileWriter::create(temp);
  if (!out.ok()) return with_prefix("出力ファイル作成エラー: ", out.status());
  Status st = write(**out);
  // The callback must have closed the writer by now, as both callers do on success.
  if (st.ok()) st = os::atomic_replace_file(temp, output_path);
  if (!st.ok()) {
    // The writer is released first so that the file is closed before it is removed.
    out->reset();
    (void)os::remove_file(temp);  // no partial plaintext stays behind
  }
  return st;
}

Status export_chunk_file(const std::string& source_path, crypto::ByteView key, const std::string& output_path) {
  auto source = crypto::FileReader::open(source_path);
  if (!source.ok()) return with_prefix("ソースファイルオープンエラー: ", source.status());
  // Reads exactly the fixed header and the meta block (bounded by the file's length) and
  // refuses a plain size the file cannot hold, before anything is reserved.
  QM_ASSIGN_OR_RETURN(crypto::ChunkFileHeader header, crypto::read_chunk_file_header(**source, key));
  QM_ASSIGN_OR_RETURN(std::uint64_t length, (*source)->size());
  // Compared with the real file length before the temporary file is created, so a truncated source
  // is refused without leaving any output.
  QM_TRY(crypto::check_complete_length(header, length));
  return write_through_temp(output_path,
                            [&](crypto::FileWriter& out) { return stream_chunks(**source, header, key, out); });
}

Status export_whole_file(const std::string& source_path, crypto::ByteView key, const std::string& output_path) {
  auto st = os::stat_path(source_path);
  if (!st.ok()) return with_prefix("メタデータ取得エラー: ", st.status());
  // This format is decrypted in memory as a whole, so its size has to be bounded; chunk files need
  // no such limit because they are streamed.
  if (st->size > kLegacyExportLimit) {
    return Status::InvalidArgument(
        "レガシー形式の大容量ファイルはエクスポートに対応していません。仮想ドライブをご利用ください。");
  }
  QM_ASSIGN_OR_RETURN(crypto::DecryptedResource plain, crypto::decrypt_file_any_format(source_path, key));
  // The status is held rather than returned at once, so that the plaintext is wiped whether the
  // write succeeded or failed.
  Status written = write_through_temp(output_path, [&](crypto::FileWriter& out) {
    Status w = out.write(plain.plaintext.data(), plain.plaintext.size());
    if (w.ok()) w = out.close();
    return w.ok() ? w : with_prefix("出力ファイル書き込みエラー: ", w);
  });
  crypto::wipe(plain.plaintext);
  return written;
}

}  // namespace

// Compares whole pieces, split at either kind of slash. "a/../b" gives "a", then "..", and answers
// true; "a..b/c" gives "a..b" and "c" and answers false. The last piece is tested before the loop
// ends, so a trailing ".." counts too.
bool has_parent_piece(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find_first_of("/\\", start);
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Key problems are errors, but an unreadable, short or unrecognised file yields the invalid header
// as a normal result, so a caller must look at the variant and not only at the status.
Result<records::ResourceV2Header> read_resource_header(NotebookKeyStates states, const std::string& resource_path,
                                                       const std::optional<std::string>& notebook_id) {
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key,
                      resolve_notebook_key_bytes(states, notebook_id, KeyBytesSource::kDirect));
  if (key.size() != kMasterKeySize) return Status::InvalidArgument("master key は 32 バイトである必要があります");
  const records::ResourceV2Header invalid = records::ResourceHeaderInvalid{};
  auto head = os::read_file_prefix(resource_path, 3);
  if (!head.ok() || head->bytes.size() < 3) return invalid;
  if (!is_chunk_probe(head->bytes)) return sniff_legacy(resource_path);
  auto header = crypto::read_chunk_file_header_at(resource_path, key);
  // A chunk file whose header does not open, for example under the wrong key, is reported like any
  // other unrecognised file.
  if (!header.ok()) return invalid;
  return records::ResourceHeaderV2V3{std::move(header->original_name), std::move(header->mime), header->plain_size};
}

Result<records::DecryptedBytes> decrypt_resource_bytes(NotebookKeyStates states, const std::string& resource_path,
                                                       const std::optional<std::string>& notebook_id) {
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key_text, resolve_notebook_key_text(states.index, notebook_id));
  const std::string path = crypto::resolve_resource_shard_fallback(resource_path);
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key, cached_key(states, key_text));
  auto read = os::read_file(path);
  if (!read.ok()) return with_prefix("ファイル読み込みエラー: ", read.status());
  const crypto::ByteView file = crypto::as_bytes(*read);
  QM_ASSIGN_OR_RETURN(crypto::ChunkFileHeader header, crypto::parse_chunk_file_header(file, key));
  // The plain size comes from the file: reserve nothing the file could not hold.
  QM_TRY(crypto::check_plain_size_fits(header, file.size()));
  // All records must be there before decryption starts; a cut-off file is not decrypted in part.
  QM_TRY(crypto::check_complete_length(header, file.size()));
  crypto::Bytes plain;
  // Reserving the full size up front keeps the vector from growing during the loop. A reallocation
  // would free a block that still holds plaintext, out of reach of the wipe below.
  plain.reserve(header.plain_size);
  for (std::uint32_t i = 0; i < header.chunk_count; ++i) {
    auto chunk = crypto::decrypt_chunk_in_buffer(file, header, key, i);
    // One bad record discards everything: the records already decrypted are wiped and no partial
    // body is returned.
    if (!chunk.ok()) {
      crypto::wipe(plain);
      return chunk.take_status();
    }
    plain.insert(plain.end(), chunk->begin(), chunk->end());
    crypto::wipe(*chunk);
  }
  // The encoded text is a second copy of the content and lives on in the result; only the raw
  // bytes are wiped here.
  records::DecryptedBytes out{encode_base64(plain), std::move(header.mime)};
  crypto::wipe(plain);
  return out;
}

Status write_resource_plaintext(NotebookKeyStates states, const std::string& resource_path,
                                const std::optional<std::string>& notebook_id, const std::string& output_path) {
  // Refused before the key is resolved or the source is opened.
  if (has_parent_piece(output_path)) {
    return Status::InvalidArgument("出力先パスに親ディレクトリへの移動（..）が含まれています");
  }
  const std::string source = crypto::resolve_resource_shard_fallback(resource_path);
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key_text, resolve_notebook_key_text(states.index, notebook_id));
  QM_ASSIGN_OR_RETURN(crypto::SecretBytes key, cached_key(states, key_text));
  bool chunked = false;
  {
    // The block closes this reader before an exporter opens the same path again.
    auto probe = crypto::FileReader::open(source);
    if (!probe.ok()) return with_prefix("ファイルオープンエラー: ", probe.status());
    char head[3];
    Status st = crypto::read_exact(**probe, reinterpret_cast<std::uint8_t*>(head), sizeof head);
    // A source with fewer than three bytes ends here with a read error, so neither exporter sees
    // it.
    if (!st.ok()) return with_prefix("ヘッダー読み込みエラー: ", st);
    chunked = is_chunk_probe({head, sizeof head});
  }
  if (chunked) return export_chunk_file(source, key, output_path);
  return export_whole_file(source, key, output_path);
}

}  // namespace quillmar::resources
