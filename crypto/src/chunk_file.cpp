/*
 * Decrypts chunked files whose records are a nonce, ciphertext and GCM tag, and checks the header
 * that says where those records lie. Parsing comes first: it yields the sizes, the decrypted
 * metadata and the raw header bytes that later help authenticate the records. With that header,
 * records are opened from memory, singly from a seekable reader, for a byte range, or through the
 * threaded pipeline into a writer. The later arithmetic relies on the checks made in parsing, so a
 * header must come from there. Decrypting to a path fills a temporary file that replaces the
 * destination only on success.
 */
#include "quillmar/crypto/chunk_file.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "aes_gcm.h"
#include "chunk_file_pipeline.h"
#include "chunk_layout.h"
#include "quillmar/crypto/key_derivation.h"
#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/json.h"

namespace quillmar::crypto {

using detail::get_u32;
using detail::get_u64;

namespace {

constexpr const char* kHeaderShort = "ヘッダーが短すぎます";

Status malformed(const std::string& what) { return Status::Corruption("malformed chunk header: " + what); }

// Reads p[0] to p[2], so the caller must already hold three bytes. A header length of 0 marks an
// unsupported version; past this check the length is nonzero.
Status check_magic_and_version(const std::uint8_t* p) {
  if (p[0] != 'K' || p[1] != 'Q') return Status::Corruption("v2マジックバイトが不正です");
  if (detail::header_length(p[2]) == 0) return Status::Corruption("未対応バージョン: " + std::to_string(p[2]));
  return Status::Ok();
}

// Shared by records too short to hold a nonce and tag and by records whose tag does not match, so
// callers see one error for both.
Status chunk_auth_error(std::uint32_t index) {
  return Status::Corruption("チャンク" + std::to_string(index) + "の復号に失敗しました");
}

// Opens one record (nonce followed by ciphertext and tag) into `plain`, resized to fit.
Status open_record_into(const ChunkFileHeader& header, ByteView master_key, std::uint32_t index, ByteView record,
                        Bytes& plain) {
  // Without this guard the size subtraction below would wrap for a short record and ask for a huge
  // buffer.
  if (record.size() < kGcmNonceSize + kGcmTagSize) return chunk_auth_error(index);
  Bytes aad = chunk_aad_v4(header.raw_header, index, header.chunk_count);  // same rule for all versions
  plain.resize(record.size() - kGcmNonceSize - kGcmTagSize);
  GcmCipher cipher(detail::chunk_key(header, master_key), GcmCipher::Direction::kOpen);
  if (!cipher.open(record.data(), aad, record.subspan(kGcmNonceSize), plain.data())) {
    // The cipher may have written output before the tag was found wrong, and unauthenticated bytes
    // must not reach the caller.
    wipe(plain);
    return chunk_auth_error(index);
  }
  return Status::Ok();
}

// Builds the additional data of a record: the raw header, then index and count as four bytes each,
// so a 20-byte header gives 28 bytes. Binding the index makes a record moved to another place fail
// its tag, and binding the count does the same for a changed chunk total.
Bytes aad_of(ByteView raw_header, std::uint32_t index, std::uint32_t count) {
  Bytes aad(raw_header.begin(), raw_header.end());
  // Byte 3 is cleared in the copy, so its value in the stored header has no influence on the tag.
  // Writer and reader must agree on this.
  if (aad.size() > 3) aad[3] = 0x00;
  aad.resize(aad.size() + 8);
  detail::put_u32(aad.data() + raw_header.size(), index);
  detail::put_u32(aad.data() + raw_header.size() + 4, count);
  return aad;
}

// Keeps the original status code and only prefixes the message, so callers can still branch on the
// kind of failure.
Result<std::unique_ptr<FileReader>> open_for_read(const std::string& path) {
  auto file = FileReader::open(path);
  if (!file.ok()) return Status(file.status().code(), "ファイルオープンエラー: " + file.status().message());
  return file;
}

}  // namespace

// Rounds up, with a minimum of one: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3, and an empty
// file still has one record, which holds no plaintext but does carry a tag.
std::uint64_t expected_chunk_count(std::uint64_t plain_size, std::uint32_t chunk_size) {
  if (chunk_size == 0) return 0;
  return std::max<std::uint64_t>(1, (plain_size + chunk_size - 1) / chunk_size);
}

// Only the last record can be shorter than chunk_size. With chunks of 4, a plain size of 10 ends
// in a record of 2, a size of 8 ends in a full 4 because the remainder is 0, and a size of 0 gives
// 0. The index is widened before adding 1 so the largest value does not wrap. An index past the
// end is not detected here.
std::uint64_t ChunkFileHeader::record_plain_length(std::uint32_t index) const {
  if (static_cast<std::uint64_t>(index) + 1 != chunk_count) return chunk_size;
  const std::uint64_t rest = plain_size % chunk_size;
  return rest == 0 && plain_size > 0 ? chunk_size : rest;
}

// Failure to open and a file under three bytes both count as "no". A true result speaks only for
// the magic and version, not for whether the rest can be decrypted.
bool probe_chunk_file_magic(const std::string& path) {
  auto file = FileReader::open(path);
  if (!file.ok()) return false;
  std::uint8_t head[3];
  if (!read_exact(**file, head, sizeof head).ok()) return false;
  return check_magic_and_version(head).ok();
}

bool has_chunk_file_magic(ByteView first_bytes) {
  return first_bytes.size() >= 3 && check_magic_and_version(first_bytes.data()).ok();
}

// The three versioned names share one rule, and the decrypting code here calls the v4 name for all
// versions. Giving one version a rule of its own means changing those calls too.
Bytes chunk_aad_v2(ByteView raw_header, std::uint32_t index, std::uint32_t count) {
  return aad_of(raw_header, index, count);
}
Bytes chunk_aad_v3(ByteView raw_header, std::uint32_t index, std::uint32_t count) {
  return aad_of(raw_header, index, count);
}
Bytes chunk_aad_v4(ByteView raw_header, std::uint32_t index, std::uint32_t count) {
  return aad_of(raw_header, index, count);
}

// Expects the fixed header and the whole encrypted metadata in `bytes`; data after them is
// ignored. Structural checks run before the key is looked at, so a damaged header is mostly
// reported as corruption even when the key has the wrong length.
Result<ChunkFileHeader> parse_chunk_file_header(ByteView bytes, ByteView master_key) {
  if (bytes.size() < 3) return Status::Corruption(kHeaderShort);
  QM_TRY(check_magic_and_version(bytes.data()));
  ChunkFileHeader header;
  header.version = bytes[2];
  const std::size_t header_len = detail::header_length(header.version);
  // The fixed fields below are read at raw offsets, so the full header length for this version
  // must be present first.
  if (bytes.size() < header_len) return Status::Corruption(kHeaderShort);
  header.chunk_size = get_u32(bytes.data() + 4);
  header.chunk_count = get_u32(bytes.data() + 8);
  header.plain_size = get_u64(bytes.data() + 12);
  const std::uint32_t meta_len = get_u32(bytes.data() + detail::meta_length_offset(header.version));
  if (header.chunk_size > kMaxChunkSize) {
    return Status::Corruption("チャンクサイズが大きすぎます: " + std::to_string(header.chunk_size));
  }
  if (header.chunk_size == 0) return malformed("chunk size 0");
  // Without this test a damaged count would give an empty success (count 0) or a file
  // whose records no longer cover its plain size.
  if (expected_chunk_count(header.plain_size, header.chunk_size) != header.chunk_count) {
    return malformed("chunk count " + std::to_string(header.chunk_count) + " does not match plain size " +
                     std::to_string(header.plain_size));
  }
  if (master_key.size() != kDerivedKeySize) {
    return Status::InvalidArgument("master_key must be 32 bytes, got " + std::to_string(master_key.size()));
  }
  if (meta_len < kGcmNonceSize) return malformed("meta length " + std::to_string(meta_len) + " below 12");
  // Version 4 has a key per file, derived from the salt that follows the plain size (offset 12
  // plus 8 bytes is 20). It must be set before chunk_key is given the header below.
  if (header.version == 4) {
    QM_ASSIGN_OR_RETURN(header.file_key, derive_file_key(master_key, bytes.subspan(20, kFileSaltSize)));
  }
  // Written as a subtraction, which cannot wrap because the header length was checked above; a sum
  // with an untrusted length might.
  if (bytes.size() - header_len < meta_len) return Status::Corruption("暗号化メタデータが短すぎます");
  // Kept byte for byte, since it goes into the additional data of the records; a header rebuilt
  // from the parsed fields could differ and make them fail.
  header.raw_header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header_len));
  header.data_offset = header_len + static_cast<std::uint64_t>(meta_len);

  ByteView meta = bytes.subspan(header_len, meta_len);
  // Catches lengths that passed the nonce check but leave no room for the tag, which would make
  // the subtraction on the next line wrap.
  if (meta.size() < kGcmNonceSize + kGcmTagSize) return Status::Corruption("暗号化メタの復号に失敗しました");
  SecretBytes meta_plain(meta.size() - kGcmNonceSize - kGcmTagSize);
  GcmCipher cipher(detail::chunk_key(header, master_key), GcmCipher::Direction::kOpen);
  if (!cipher.open(meta.data(), {}, meta.subspan(kGcmNonceSize), meta_plain.data())) {
    return Status::Corruption("暗号化メタの復号に失敗しました");
  }
  auto parsed = json::parse(as_text(meta_plain.view()));
  if (!parsed.ok()) return Status::Corruption("メタJSON解析エラー: " + parsed.status().message());
  // Anything but an object names neither member.
  auto meta_record = parsed->is_object() ? json::read_value<detail::ChunkMeta>(*parsed) : detail::ChunkMeta{};
  if (!meta_record.ok()) return Status::Corruption("メタJSON解析エラー: " + meta_record.status().message());
  // Both members are optional: a missing type becomes the generic binary one and a missing name
  // becomes empty, neither being an error.
  header.mime = meta_record->mime.value.value_or("application/octet-stream");
  header.original_name = meta_record->original_name.value.value_or("");
  return header;
}

// A plaintext byte takes one ciphertext byte, so a plain size above the file length is impossible.
// This looser test bounds later allocations sized from the header; check_complete_length compares
// exactly.
Status check_plain_size_fits(const ChunkFileHeader& header, std::uint64_t file_length) {
  if (header.plain_size > file_length) {
    return malformed("plain size " + std::to_string(header.plain_size) + " exceeds file length " +
                     std::to_string(file_length));
  }
  return Status::Ok();
}

// The file must be exactly header, metadata, per-record overhead and plaintext, so both a
// truncated file and one with extra bytes at the end are refused.
Status check_complete_length(const ChunkFileHeader& header, std::uint64_t file_length) {
  // Written so that a plain size near the top of the range cannot overflow.
  const std::uint64_t framing = header.data_offset + static_cast<std::uint64_t>(header.chunk_count) * kRecordOverhead;
  if (file_length >= framing && file_length - framing == header.plain_size) return Status::Ok();
  // The expected total is only needed for the message; when it would not fit in 64 bits, the word
  // "more" stands in for it.
  const std::string fixed = header.plain_size > std::numeric_limits<std::uint64_t>::max() - framing
                                ? "more"
                                : std::to_string(framing + header.plain_size);
  return malformed("file length " + std::to_string(file_length) + " is not the " + fixed + " bytes its header fixes");
}

// Reads from the current position, which must be the start of the file, in three steps: the three
// bytes that give the version, the rest of the fixed header, then the metadata it announces. On
// success the reader stands at the first record.
Result<ChunkFileHeader> read_chunk_file_header(SeekableReader& file, ByteView master_key) {
  std::uint8_t head[kHeaderV4Size] = {};
  if (Status st = read_exact(file, head, 3); !st.ok())
    return Status::IoError("ヘッダープローブエラー: " + st.message());
  // Must come before header_length is used: an unsupported version gives 0, and header_len - 3
  // would wrap.
  QM_TRY(check_magic_and_version(head));
  const std::size_t header_len = detail::header_length(head[2]);
  if (Status st = read_exact(file, head + 3, header_len - 3); !st.ok()) {
    return Status::IoError("固定ヘッダー読み込みエラー: " + st.message());
  }
  const std::uint32_t meta_len = get_u32(head + detail::meta_length_offset(head[2]));
  // The meta length comes from the file: never allocate more than the file can hold.
  QM_ASSIGN_OR_RETURN(std::uint64_t file_length, file.size());
  if (header_len + static_cast<std::uint64_t>(meta_len) > file_length) {
    return Status::IoError(std::string("暗号化メタ読み込みエラー: ") + kUnexpectedEof);
  }
  Bytes bytes(header_len + meta_len);
  std::copy(head, head + header_len, bytes.begin());
  if (Status st = read_exact(file, bytes.data() + header_len, meta_len); !st.ok()) {
    return Status::IoError("暗号化メタ読み込みエラー: " + st.message());
  }
  QM_ASSIGN_OR_RETURN(ChunkFileHeader header, parse_chunk_file_header(bytes, master_key));
  QM_TRY(check_plain_size_fits(header, file_length));
  return header;
}

Result<ChunkFileHeader> read_chunk_file_header_at(const std::string& path, ByteView master_key) {
  QM_ASSIGN_OR_RETURN(std::unique_ptr<FileReader> file, open_for_read(path));
  return read_chunk_file_header(*file, master_key);
}

// Derives the length from the bytes present rather than from plain_size. The end is cut at the
// buffer's end, so a shortened record yields a smaller length here and is then refused when its
// tag is checked.
Result<std::size_t> chunk_length_in_buffer(ByteView file, const ChunkFileHeader& header, std::uint32_t index) {
  const std::uint64_t start = header.record_offset(index);
  if (file.size() < start + kGcmNonceSize) {
    return Status::Corruption("チャンク" + std::to_string(index) + ": データが短すぎます");
  }
  const std::uint64_t end = std::min<std::uint64_t>(file.size(), start + kRecordOverhead + header.chunk_size);
  if (end - start < kRecordOverhead) return chunk_auth_error(index);
  return static_cast<std::size_t>(end - start - kRecordOverhead);
}

namespace {

// Opens record `index` (of plain length n) of a file held in memory straight into `out`.
Status open_chunk_into(GcmCipher& cipher, ByteView file, const ChunkFileHeader& header, std::uint32_t index,
                       std::size_t n, std::uint8_t* out) {
  const ByteView record = file.subspan(header.record_offset(index), n + kRecordOverhead);
  Bytes aad = chunk_aad_v4(header.raw_header, index, header.chunk_count);  // same rule for all versions
  if (!cipher.open(record.data(), aad, record.subspan(kGcmNonceSize), out)) return chunk_auth_error(index);
  return Status::Ok();
}

}  // namespace

// `out` needs room for the length chunk_length_in_buffer gives, at most chunk_size. A cipher is
// set up per call; decrypt_chunks_in_buffer shares one across all records.
Result<std::size_t> decrypt_chunk_in_buffer_into(ByteView file, const ChunkFileHeader& header, ByteView master_key,
                                                 std::uint32_t index, std::uint8_t* out) {
  QM_ASSIGN_OR_RETURN(std::size_t n, chunk_length_in_buffer(file, header, index));
  GcmCipher cipher(detail::chunk_key(header, master_key), GcmCipher::Direction::kOpen);
  QM_TRY(open_chunk_into(cipher, file, header, index, n, out));
  return n;
}

Result<Bytes> decrypt_chunk_in_buffer(ByteView file, const ChunkFileHeader& header, ByteView master_key,
                                      std::uint32_t index) {
  QM_ASSIGN_OR_RETURN(std::size_t n, chunk_length_in_buffer(file, header, index));
  Bytes plain(n);
  QM_TRY(decrypt_chunk_in_buffer_into(file, header, master_key, index, plain.data()).status());
  return plain;
}

Status decrypt_chunks_in_buffer(ByteView file, const ChunkFileHeader& header, ByteView master_key, Bytes& out) {
  // The lengths first, up to the first record that cannot be opened, so that the answer
  // is sized once and each record knows its place; that record's failure still comes
  // after the failures of those before it.
  std::vector<std::size_t> at{0};
  // Holds the first length failure until the records before it have been opened. For lengths 4, 4
  // and 2, `at` becomes 0, 4, 8, 10: record i fills at[i] up to at[i + 1], and the last entry is
  // the total.
  Status stop;
  for (std::uint32_t i = 0; i < header.chunk_count; ++i) {
    auto n = chunk_length_in_buffer(file, header, i);
    if (!n.ok()) {
      stop = n.status();
      break;
    }
    at.push_back(at.back() + *n);
  }
  const auto whole = static_cast<std::uint32_t>(at.size() - 1);
  out.resize(at.back());  // at most the file's length; a kept buffer of that size is not filled again
  GcmCipher cipher(detail::chunk_key(header, master_key), GcmCipher::Direction::kOpen);
  Status st;
  for (std::uint32_t i = 0; i < whole && st.ok(); ++i) {
    st = open_chunk_into(cipher, file, header, i, at[i + 1] - at[i], out.data() + at[i]);
  }
  if (st.ok()) st = stop;
  // Records already opened are discarded too, so a failure never hands back a partial plaintext.
  if (!st.ok()) wipe(out);
  return st;
}

// `record` and `plain` belong to the caller and can be reused from chunk to chunk. The failure
// paths wipe `plain`, so an earlier chunk's content cannot be mistaken for this one's.
Status read_decrypt_chunk_into(SeekableReader& file, const ChunkFileHeader& header, ByteView master_key,
                               std::uint32_t index, Bytes& record, Bytes& plain) {
  const std::uint64_t n = header.record_plain_length(index);
  if (Status st = file.seek(header.record_offset(index)); !st.ok()) {
    wipe(plain);
    return Status::IoError("シークエラー: " + st.message());
  }
  record.resize(n + kRecordOverhead);  // a kept buffer of this size is neither moved nor filled
  if (Status st = read_exact(file, record.data(), record.size()); !st.ok()) {
    wipe(plain);
    return Status::IoError("チャンク" + std::to_string(index) + "読み込みエラー: " + st.message());
  }
  return open_record_into(header, master_key, index, record, plain);
}

Result<Bytes> read_decrypt_chunk(SeekableReader& file, const ChunkFileHeader& header, ByteView master_key,
                                 std::uint32_t index) {
  Bytes record;
  Bytes plain;
  QM_TRY(read_decrypt_chunk_into(file, header, master_key, index, record, plain));
  return plain;
}

Result<DecryptedFile> decrypt_chunk_file(SeekableReader& file, ByteView master_key) {
  if (Status st = file.seek(0); !st.ok()) return Status::IoError("シークエラー: " + st.message());
  QM_ASSIGN_OR_RETURN(ChunkFileHeader header, read_chunk_file_header(file, master_key));
  DecryptedFile out;
  // The record lengths add up to plain_size, so the inserts below never need to move the
  // plaintext.
  out.plaintext.reserve(header.plain_size);  // bounded by the file length above
  for (std::uint32_t i = 0; i < header.chunk_count; ++i) {
    QM_ASSIGN_OR_RETURN(Bytes chunk, read_decrypt_chunk(file, header, master_key, i));
    out.plaintext.insert(out.plaintext.end(), chunk.begin(), chunk.end());
    wipe(chunk);
  }
  out.mime = std::move(header.mime);
  return out;
}

Result<DecryptedFile> decrypt_chunk_file_at(const std::string& path, ByteView master_key) {
  QM_ASSIGN_OR_RETURN(std::unique_ptr<FileReader> file, open_for_read(path));
  return decrypt_chunk_file(*file, master_key);
}

// Both ends are inclusive and `last` is cut to the file's end. With chunks of 4, a plain size of
// 10 and the range 3 to 8, chunk 0 gives 1 byte, chunk 1 is whole and gives 4, and chunk 2 gives
// 1, which makes the 6 bytes of 8 - 3 + 1.
Result<DecryptedRange> decrypt_chunk_file_range(SeekableReader& file, std::uint64_t first, std::uint64_t last,
                                                ByteView master_key) {
  if (Status st = file.seek(0); !st.ok()) return Status::IoError("シークエラー: " + st.message());
  QM_ASSIGN_OR_RETURN(ChunkFileHeader header, read_chunk_file_header(file, master_key));
  // Also refuses an empty file, so plain_size - 1 below cannot wrap.
  if (first >= header.plain_size) return Status::InvalidArgument("range out of bounds");
  last = std::min(last, header.plain_size - 1);
  if (last < first) return Status::InvalidArgument("range invalid");
  const auto first_chunk = static_cast<std::uint32_t>(first / header.chunk_size);
  const auto last_chunk =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(header.chunk_count - 1, last / header.chunk_size));
  // A chunk wholly inside the range is opened straight into the answer; one cut by an end
  // of the range is opened in place in the record buffer, and its wanted part copied. The
  // one record buffer and the one cipher serve every chunk.
  DecryptedRange out;
  const std::uint64_t take = last - first + 1;
  out.bytes.resize(take);
  GcmCipher cipher(detail::chunk_key(header, master_key), GcmCipher::Direction::kOpen);
  Bytes record;
  std::uint64_t written = 0;
  Status st;
  std::uint64_t chunk_start = static_cast<std::uint64_t>(first_chunk) * header.chunk_size;
  for (std::uint32_t i = first_chunk; i <= last_chunk && st.ok(); ++i, chunk_start += header.chunk_size) {
    const std::uint64_t n = header.record_plain_length(i);
    if (Status seek = file.seek(header.record_offset(i)); !seek.ok()) {
      st = Status::IoError("シークエラー: " + seek.message());
      break;
    }
    record.resize(n + kRecordOverhead);  // a kept buffer of this size is neither moved nor filled
    if (Status read = read_exact(file, record.data(), record.size()); !read.ok()) {
      st = Status::IoError("チャンク" + std::to_string(i) + "読み込みエラー: " + read.message());
      break;
    }
    // `from` and `to` are offsets within this chunk, with `to` exclusive. Only the first chunk can
    // have a nonzero `from`, and only the last can stop short of n.
    const std::uint64_t from = std::max(first, chunk_start) - chunk_start;
    const std::uint64_t to = std::min<std::uint64_t>(last + 1 - chunk_start, n);
    const std::uint64_t part = from < to ? to - from : 0;
    // Checked before opening, because a whole chunk is decrypted directly into the answer and
    // would otherwise write past its end.
    if (written + part > take) {
      st = Status::Corruption("range trim error: chunk decode size mismatch");
      break;
    }
    const bool whole = from == 0 && to == n;
    std::uint8_t* opened = whole ? out.bytes.data() + written : record.data() + kGcmNonceSize;
    const Bytes aad = chunk_aad_v4(header.raw_header, i, header.chunk_count);  // same rule for all versions
    if (!cipher.open(record.data(), aad, ByteView(record).subspan(kGcmNonceSize), opened)) {
      st = chunk_auth_error(i);
      break;
    }
    if (!whole && part > 0) std::copy_n(opened + from, part, out.bytes.data() + written);
    written += part;
  }
  // Chunks cut by the range were opened in place, so this buffer can hold plaintext, including
  // bytes outside the range asked for.
  wipe(record);
  if (st.ok() && written != take) st = Status::Corruption("range trim error: chunk decode size mismatch");
  if (!st.ok()) {
    wipe(out.bytes);
    return st;
  }
  out.mime = std::move(header.mime);
  out.plain_size = header.plain_size;
  return out;
}

Result<DecryptedRange> decrypt_chunk_file_range(const std::string& path, std::uint64_t first, std::uint64_t last,
                                                ByteView master_key) {
  QM_ASSIGN_OR_RETURN(std::unique_ptr<FileReader> file, open_for_read(path));
  return decrypt_chunk_file_range(*file, first, last, master_key);
}

namespace {

// Reads each record whole into its buffer, opens it in place and writes the plaintext.
class OpenStages final : public detail::ChunkStages {
 public:
  OpenStages(SeekableReader& source, const ChunkFileHeader& header, FileWriter& sink)
      : source_(source), header_(header), sink_(sink) {}

  // Depends on the pipeline loading indices in ascending order, one at a time, and on the source
  // standing at the first record when the run starts.
  Status load(std::uint32_t i, detail::ChunkSlot& slot) override {
    slot.length = header_.record_plain_length(i);
    // Records follow each other without gaps, so reading on from the last one is the
    // seek of read_decrypt_chunk without the system call.
    if (Status st = read_exact(source_, slot.record.data(), slot.length + kRecordOverhead); !st.ok()) {
      return Status::IoError("チャンク" + std::to_string(i) + "読み込みエラー: " + st.message());
    }
    return Status::Ok();
  }

  // Can run on several threads at once: it touches only its own slot and cipher and reads the
  // shared header. Plaintext replaces ciphertext just behind the nonce, which is where store picks
  // it up.
  Status apply(std::uint32_t i, detail::ChunkSlot& slot, GcmCipher& cipher) override {
    std::uint8_t* record = slot.record.data();
    Bytes aad = chunk_aad_v4(header_.raw_header, i, header_.chunk_count);
    if (!cipher.open(record, aad, {record + kGcmNonceSize, slot.length + kGcmTagSize}, record + kGcmNonceSize)) {
      return chunk_auth_error(i);
    }
    return Status::Ok();
  }

  // The pipeline calls this in index order and only after apply succeeded, so the sink receives
  // authenticated plaintext only. If a later record fails, earlier ones are already written, and
  // the caller must discard the output.
  Status store(std::uint32_t, detail::ChunkSlot& slot) override {
    if (Status st = sink_.write(slot.record.data() + kGcmNonceSize, slot.length); !st.ok()) {
      return Status::IoError("出力書き込みエラー: " + st.message());
    }
    return Status::Ok();
  }

 private:
  SeekableReader& source_;
  // A reference, so the header must outlive the pipeline run.
  const ChunkFileHeader& header_;
  FileWriter& sink_;
};

}  // namespace

// The source must stand at its start, as there is no seek before the header is read. The sink is
// left open for the caller to close.
Status decrypt_chunk_file_to_writer(SeekableReader& source, ByteView master_key, FileWriter& sink) {
  QM_ASSIGN_OR_RETURN(ChunkFileHeader header, read_chunk_file_header(source, master_key));
  if (Status st = source.seek(header.data_offset); !st.ok()) return Status::IoError("シークエラー: " + st.message());
  // The first record is the longest; a fixed ring of such buffers keeps memory flat.
  OpenStages stages(source, header, sink);
  return detail::run_chunk_pipeline(stages, header.chunk_count, header.record_plain_length(0) + kRecordOverhead,
                                    detail::chunk_key(header, master_key), GcmCipher::Direction::kOpen);
}

// The destination is touched only by the final replace, so a wrong key or damaged record leaves an
// existing file as it was.
Status decrypt_chunk_file_to_path(const std::string& source, const std::string& destination, ByteView master_key) {
  QM_ASSIGN_OR_RETURN(std::unique_ptr<FileReader> in, open_for_read(source));
  const std::string temp = detail::temp_sibling_name(destination);
  auto out = FileWriter::create(temp);
  if (!out.ok()) return Status::IoError("tmpファイル作成エラー: " + out.status().message());
  Status st = decrypt_chunk_file_to_writer(*in, master_key, **out);
  if (st.ok()) {
    // Closed before the replace, because an error in writing out buffered data may only show up
    // here.
    st = (*out)->close();
    if (!st.ok()) st = Status::IoError("flush エラー: " + st.message());
  }
  if (st.ok()) st = os::atomic_replace_file(temp, destination);
  if (!st.ok()) detail::discard_temp(std::move(*out), temp);  // a half-written plaintext must not stay behind
  return st;
}

namespace detail {
// Appending to the full destination keeps the temporary file in the same directory, so the replace
// need not cross file systems. The random part keeps parallel runs for one destination apart.
std::string temp_sibling_name(const std::string& destination) { return destination + "." + os::random_hex(8) + ".tmp"; }

// Takes ownership so the handle is released before removal, as some platforms refuse to delete an
// open file. The removal result is ignored so that the caller's first error is the one reported.
void discard_temp(std::unique_ptr<FileWriter> file, const std::string& temp) {
  file.reset();
  (void)os::remove_file(temp);
}
}  // namespace detail

}  // namespace quillmar::crypto
