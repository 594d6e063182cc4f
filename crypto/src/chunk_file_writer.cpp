#include "quillmar/crypto/chunk_file_writer.h"

#include <atomic>

#include "aes_gcm.h"
#include "chunk_file_pipeline.h"
#include "chunk_layout.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/crypto/format_constants.h"
#include "quillmar/platform/atomic_replace.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/json.h"

namespace quillmar::crypto {

namespace {

constexpr std::uint8_t kComplete = 0xFF;

Status io_error(const char* prefix, const Status& st) { return Status::IoError(std::string(prefix) + st.message()); }

std::string chunk_text(const char* prefix, std::uint32_t i, const Status& st) {
  return std::string(prefix) + " (chunk " + std::to_string(i) + "): " + st.message();
}

FileSalt fresh_salt() {
  FileSalt salt{};
  os::random_bytes(salt.data(), salt.size());
  return salt;
}

// The sealed meta block (nonce, ciphertext, tag) and the 40-byte header that announces it.
struct Preamble {
  std::uint8_t header[kHeaderV4Size] = {};
  Bytes meta;  // kMetaNonce, ciphertext, tag
};

Result<Preamble> build_preamble(GcmCipher& cipher, std::uint64_t plain_size, std::uint32_t chunk_count,
                                std::string_view mime, std::string_view original_name, const FileSalt& salt) {
  detail::ChunkMeta record{{std::string(mime)}, {std::string(original_name)}};
  std::string meta_json = json::to_text(record);
  wipe(*record.mime.value);
  wipe(*record.original_name.value);
  Preamble p;
  p.meta.resize(kGcmNonceSize + meta_json.size() + kGcmTagSize);
  std::copy(kMetaNonce.begin(), kMetaNonce.end(), p.meta.begin());
  const bool sealed = cipher.seal(p.meta.data(), {}, as_bytes(meta_json), p.meta.data() + kGcmNonceSize);
  wipe(meta_json);
  if (!sealed) return Status::Error(std::string("meta encrypt error: ") + kCipherErrorText);
  std::uint8_t* h = p.header;
  h[0] = 'K';
  h[1] = 'Q';
  h[2] = 4;
  h[3] = 0x00;
  detail::put_u32(h + 4, kWriterChunkSize);
  detail::put_u32(h + 8, chunk_count);
  detail::put_u64(h + 12, plain_size);
  std::copy(salt.begin(), salt.end(), h + 20);
  detail::put_u32(h + 36, static_cast<std::uint32_t>(p.meta.size()));
  return p;
}

// Seals one chunk into `record` (nonce, ciphertext, tag); `record` holds plain.size() + 28.
bool seal_chunk(GcmCipher& cipher, const std::uint8_t* header, std::uint32_t index, std::uint32_t count, ByteView plain,
                std::uint8_t* record) {
  detail::chunk_nonce(record, index);
  Bytes aad = chunk_aad_v4({header, kHeaderV4Size}, index, count);
  return cipher.seal(record, aad, plain, record + kGcmNonceSize);
}

Status length_mismatch(std::uint64_t read, std::uint64_t declared) {
  return Status::InvalidArgument("ソースの長さがヘッダーと一致しません（" + std::to_string(read) + " / " +
                                 std::to_string(declared) + "）");
}

// Reads the source a chunk at a time into the record after its nonce, seals it there and
// writes nonce and sealed chunk, the record in flight never more than one chunk.
class SealStages final : public detail::ChunkStages {
 public:
  SealStages(ByteReader& source, std::uint64_t declared_size, std::uint32_t count, const std::uint8_t* header,
             FileWriter& out, const ChunkProgress& progress)
      : source_(source), declared_(declared_size), count_(count), header_(header), out_(out), progress_(progress) {}

  Status load(std::uint32_t i, detail::ChunkSlot& slot) override {
    std::size_t filled = 0;
    if (declared_ > 0) {
      auto got = read_full(source_, slot.record.data() + kGcmNonceSize, kWriterChunkSize);
      if (!got.ok()) return Status::IoError(chunk_text("ソースファイル読み込みエラー", i, got.status()));
      filled = *got;
    }
    total_ += filled;
    const bool last = i + 1 == count_;
    if (total_ > declared_ || (last && total_ < declared_)) return length_mismatch(total_, declared_);
    if (last) {
      // A source that still has bytes is longer than declared: its surplus would be
      // dropped silently, so the write fails instead. One bounded read tells.
      detail::KeptRecord kept(kWriterChunkSize + kRecordOverhead);
      SecretBytes& probe = kept.bytes();
      auto extra = source_.read(probe.data(), probe.size());
      if (!extra.ok()) return Status::IoError(chunk_text("ソースファイル読み込みエラー", i + 1, extra.status()));
      if (*extra > 0) return length_mismatch(total_ + *extra, declared_);
    }
    slot.length = filled;
    return Status::Ok();
  }

  Status apply(std::uint32_t i, detail::ChunkSlot& slot, GcmCipher& cipher) override {
    std::uint8_t* record = slot.record.data();
    if (!seal_chunk(cipher, header_, i, count_, {record + kGcmNonceSize, slot.length}, record)) {
      return Status::Error(std::string("chunk encrypt error (chunk ") + std::to_string(i) + "): " + kCipherErrorText);
    }
    return Status::Ok();
  }

  Status store(std::uint32_t i, detail::ChunkSlot& slot) override {
    const std::uint8_t* record = slot.record.data();
    if (Status st = out_.write(record, kGcmNonceSize); !st.ok()) {
      return Status::IoError(chunk_text("チャンクnonce書き込みエラー", i, st));
    }
    if (Status st = out_.write(record + kGcmNonceSize, slot.length + kGcmTagSize); !st.ok()) {
      return Status::IoError(chunk_text("チャンクデータ書き込みエラー", i, st));
    }
    if (progress_) progress_();
    return Status::Ok();
  }

 private:
  ByteReader& source_;
  const std::uint64_t declared_;
  const std::uint32_t count_;
  const std::uint8_t* header_;
  FileWriter& out_;
  const ChunkProgress& progress_;
  std::uint64_t total_ = 0;  // bytes read so far; only load touches it
};

// Everything between creating the temporary file and replacing the destination.
Status write_records(ByteReader& source, std::uint64_t declared_size, std::uint32_t chunk_count, const Preamble& pre,
                     const SecretBytes& file_key, const ChunkProgress& progress, FileWriter& out) {
  if (Status st = out.write(pre.header, sizeof pre.header); !st.ok()) return io_error("メタ本体書き込みエラー: ", st);
  if (Status st = out.write(pre.meta.data(), pre.meta.size()); !st.ok())
    return io_error("メタ本体書き込みエラー: ", st);
  SealStages stages(source, declared_size, chunk_count, pre.header, out, progress);
  QM_TRY(detail::run_chunk_pipeline(stages, chunk_count, kWriterChunkSize + kRecordOverhead, file_key.view(),
                                    GcmCipher::Direction::kSeal));
  if (Status st = out.flush(); !st.ok()) return io_error("flush エラー: ", st);
  if (Status st = out.seek(3); !st.ok()) return io_error("seek エラー: ", st);
  if (Status st = out.write(&kComplete, 1); !st.ok()) return io_error("write_complete 書き込みエラー: ", st);
  if (Status st = out.close(); !st.ok()) return io_error("write_complete 書き込みエラー: ", st);
  return Status::Ok();
}

}  // namespace

Status write_chunk_file_from_reader(ByteReader& source, std::uint64_t declared_size, const std::string& destination,
                                    ByteView master_key, std::string_view mime, std::string_view original_name,
                                    const ChunkProgress& progress, const FileSalt& salt, FileFlush flush) {
  QM_ASSIGN_OR_RETURN(SecretBytes file_key, derive_file_key(master_key, salt));
  const std::uint64_t count64 = expected_chunk_count(declared_size, kWriterChunkSize);
  if (count64 > UINT32_MAX) return Status::InvalidArgument("declared size too large for the chunk format");
  const auto chunk_count = static_cast<std::uint32_t>(count64);
  Preamble pre;
  {
    GcmCipher cipher(file_key, GcmCipher::Direction::kSeal);
    QM_ASSIGN_OR_RETURN(pre, build_preamble(cipher, declared_size, chunk_count, mime, original_name, salt));
  }

  const std::string temp = detail::temp_sibling_name(destination);
  auto created = FileWriter::create(temp);
  if (!created.ok()) return io_error("tmpファイル作成エラー: ", created.status());
  std::unique_ptr<FileWriter> out = std::move(*created);
  if (Status st = write_records(source, declared_size, chunk_count, pre, file_key, progress, *out); !st.ok()) {
    detail::discard_temp(std::move(out), temp);
    return st;
  }
  if (flush == FileFlush::kEach) return os::atomic_replace_file(temp, destination);
  if (int err = os::rename_errno(temp, destination); err != 0) {
    (void)os::unlink_errno(temp);
    return Status::IoError("rename error (" + temp + " -> " + destination + "): " + os::error_text(err));
  }
  return Status::Ok();
}

Status encrypt_file_to_chunk_file(const std::string& source, const std::string& destination, ByteView master_key,
                                  std::string_view mime, std::string_view original_name, const ChunkProgress& progress,
                                  FileFlush flush) {
  if (master_key.size() != kDerivedKeySize) return key_length_error(master_key.size());
  const FileSalt salt = fresh_salt();
  auto size = os::file_size(source);
  if (!size.ok()) return Status::IoError("ソースファイルメタデータ取得エラー: " + size.status().message());
  auto in = FileReader::open(source);
  if (!in.ok()) return Status::IoError("ソースファイルオープンエラー: " + in.status().message());
  return write_chunk_file_from_reader(**in, *size, destination, master_key, mime, original_name, progress, salt, flush);
}

Status encrypt_reader_to_chunk_file(ByteReader& source, std::uint64_t declared_size, const std::string& destination,
                                    ByteView master_key, std::string_view mime, std::string_view original_name) {
  if (master_key.size() != kDerivedKeySize) return key_length_error(master_key.size());
  return write_chunk_file_from_reader(source, declared_size, destination, master_key, mime, original_name, {},
                                      fresh_salt());
}

namespace {

// The preamble of a whole plaintext under `salt`, with its chunk count.
struct Prepared {
  SecretBytes file_key;
  Preamble pre;
  std::uint32_t count = 0;
};

Result<Prepared> prepare(std::uint64_t plain_size, ByteView master_key, std::string_view mime,
                         std::string_view original_name, const FileSalt& salt) {
  if (master_key.size() != kDerivedKeySize) return key_length_error(master_key.size());
  const std::uint64_t count64 = expected_chunk_count(plain_size, kWriterChunkSize);
  if (count64 > UINT32_MAX) return Status::InvalidArgument("plaintext too large for the chunk format");
  Prepared p;
  p.count = static_cast<std::uint32_t>(count64);
  QM_ASSIGN_OR_RETURN(p.file_key, derive_file_key(master_key, salt));
  GcmCipher cipher(p.file_key, GcmCipher::Direction::kSeal);
  QM_ASSIGN_OR_RETURN(p.pre, build_preamble(cipher, plain_size, p.count, mime, original_name, salt));
  // The file is whole before anyone sees it under its name, so it is marked complete from
  // the start (the chunks' associated data reads this byte as 0 either way).
  p.pre.header[3] = kComplete;
  return p;
}

// Records sealed in place and written in one go: a few at a time, so that the buffer stays
// small whatever the file's size.
constexpr std::uint32_t kGroupChunks = 8;

// Seals chunks [first, first + n) of `plaintext` straight into `out`, one record after
// another.
Status seal_group(const Prepared& p, ByteView plaintext, std::uint32_t first, std::uint32_t n, std::uint8_t* out) {
  GcmCipher cipher(p.file_key, GcmCipher::Direction::kSeal);
  for (std::uint32_t i = first; i < first + n; ++i) {
    const std::size_t begin = static_cast<std::size_t>(i) * kWriterChunkSize;
    const std::size_t len = std::min<std::size_t>(kWriterChunkSize, plaintext.size() - begin);
    if (!seal_chunk(cipher, p.pre.header, i, p.count, plaintext.subspan(begin, len), out)) {
      return Status::Error(std::string("chunk encrypt error (chunk ") + std::to_string(i) + "): " + kCipherErrorText);
    }
    out += len + kRecordOverhead;
  }
  return Status::Ok();
}

// Length of the records of chunks [first, first + n): all full but the file's last.
std::size_t group_bytes(std::size_t plain_size, std::uint32_t first, std::uint32_t n) {
  const std::size_t begin = static_cast<std::size_t>(first) * kWriterChunkSize;
  const std::size_t plain = std::min<std::size_t>(plain_size - begin, static_cast<std::size_t>(n) * kWriterChunkSize);
  return plain + static_cast<std::size_t>(n) * kRecordOverhead;
}

}  // namespace

Result<Bytes> build_chunk_file_image(ByteView plaintext, ByteView master_key, std::string_view mime,
                                     std::string_view original_name, const FileSalt& salt) {
  QM_ASSIGN_OR_RETURN(Prepared p, prepare(plaintext.size(), master_key, mime, original_name, salt));
  const std::size_t records = group_bytes(plaintext.size(), 0, p.count);
  Bytes image(kHeaderV4Size + p.pre.meta.size() + records);
  std::uint8_t* at = std::copy(p.pre.header, p.pre.header + kHeaderV4Size, image.data());
  at = std::copy(p.pre.meta.begin(), p.pre.meta.end(), at);
  QM_TRY(seal_group(p, plaintext, 0, p.count, at));
  return image;
}

Status write_chunk_file_from_bytes(ByteView plaintext, const std::string& destination, ByteView master_key,
                                   std::string_view mime, std::string_view original_name) {
  QM_ASSIGN_OR_RETURN(Prepared p, prepare(plaintext.size(), master_key, mime, original_name, fresh_salt()));
  const std::string temp = detail::temp_sibling_name(destination);
  auto created = FileWriter::create(temp);
  if (!created.ok()) return io_error("tmp書き込みエラー: ", created.status());
  std::unique_ptr<FileWriter> out = std::move(*created);
  // A few records at a time are sealed in place into a buffer the thread keeps and written
  // from it: no image of the whole file, and no fresh pages per file.
  thread_local Bytes records;
  const auto write = [&out](const std::uint8_t* data, std::size_t n) {
    Status st = out->write(data, n);
    return st.ok() ? st : io_error("tmp書き込みエラー: ", st);
  };
  Status st = write(p.pre.header, kHeaderV4Size);
  if (st.ok()) st = write(p.pre.meta.data(), p.pre.meta.size());
  for (std::uint32_t first = 0; st.ok() && first < p.count; first += kGroupChunks) {
    const std::uint32_t n = std::min(kGroupChunks, p.count - first);
    const std::size_t bytes = group_bytes(plaintext.size(), first, n);
    if (records.size() < bytes) records.resize(bytes);
    st = seal_group(p, plaintext, first, n, records.data());
    if (st.ok()) st = write(records.data(), bytes);
  }
  if (st.ok()) {
    st = out->close();
    if (!st.ok()) st = io_error("tmp書き込みエラー: ", st);
  }
  if (!st.ok()) {
    detail::discard_temp(std::move(out), temp);  // a torn temporary file is of no use to anyone
    return st;
  }
  return os::atomic_replace_file(temp, destination);
}

namespace {

// Reads each record of the source into its slot, opens it there and seals it there again
// under the new file's key; the records are written in order. A write that fails is kept
// aside and the reading and opening go on, so that a record that does not open is still
// told first, as when the whole plaintext is gathered before any write.
// Each worker reads its record at its place, and writes it at its place in the new file
// once sealed: the records' reads and writes, most of the work on a fast disk, run side by
// side rather than one after another on the loading worker and the caller. The answer is
// the same: the first failure in record order, a failed write after every failure to read
// or open a record.
class ResealStages final : public detail::ChunkStages {
 public:
  ResealStages(SeekableReader& source, const ChunkFileHeader& header, ByteView source_chunk_key, const Prepared& dest,
               FileWriter* out)
      : source_(source),
        header_(header),
        source_key_(source_chunk_key),
        dest_(dest),
        out_(out),
        dest_data_offset_(kHeaderV4Size + dest.pre.meta.size()) {}

  Status load(std::uint32_t i, detail::ChunkSlot& slot) override {
    slot.length = static_cast<std::size_t>(header_.record_plain_length(i));
    return Status::Ok();  // read by apply at the record's place
  }

  Status apply(std::uint32_t i, detail::ChunkSlot& slot, GcmCipher& seal) override {
    std::uint8_t* record = slot.record.data();
    std::uint8_t* body = record + kGcmNonceSize;
    QM_TRY(read_error(source_.read_exact_at(header_.record_offset(i), record, slot.length + kRecordOverhead)));
    Bytes aad = chunk_aad_v4(header_.raw_header, i, header_.chunk_count);  // the same rule for every version
    GcmCipher open(source_key_, GcmCipher::Direction::kOpen);
    if (!open.open(record, aad, {body, slot.length + kGcmTagSize}, body)) {
      return Status::Corruption("チャンク" + std::to_string(i) + "の復号に失敗しました");
    }
    if (!seal_chunk(seal, dest_.pre.header, i, dest_.count, {body, slot.length}, record)) {
      wipe(body, slot.length);  // the opened chunk is not left behind (slots_hold_secrets)
      return Status::Error(std::string("chunk encrypt error (chunk ") + std::to_string(i) + "): " + kCipherErrorText);
    }
    if (out_ != nullptr && !write_failed_.load(std::memory_order_relaxed)) {
      const std::uint64_t at = dest_data_offset_ + std::uint64_t{i} * (kWriterChunkSize + kRecordOverhead);
      if (Status st = out_->write_at(at, record, slot.length + kRecordOverhead); !st.ok()) {
        keep_write_failure(i, io_error("tmp書き込みエラー: ", st));
      }
    }
    return Status::Ok();
  }

  Status store(std::uint32_t, detail::ChunkSlot&) override { return Status::Ok(); }  // written by apply

  // Before the pipeline: a failure to create the file or write its header and meta block
  // (which must reach the file before the records are written at their places); no record
  // is written then.
  void fail_before_records(Status st) {
    MutexLock lock(write_mu_);  // no worker runs yet; taken for the analysis
    write_failure_ = std::move(st);
    write_failed_.store(true, std::memory_order_relaxed);
  }
  // After the pipeline: the failure of the first record in order whose write failed.
  Status first_write_failure() {
    MutexLock lock(write_mu_);
    return write_failure_;
  }
  // A slot holds the source's record, then the new one sealed in its place; an open that
  // fails wipes what it wrote, and so does apply when the seal fails.
  bool slots_hold_secrets() const override { return false; }

 private:
  static Status read_error(Status st) {
    return st.ok() ? st : Status::IoError("ファイル読み込みエラー: " + st.message());
  }

  void keep_write_failure(std::uint32_t i, Status st) {
    MutexLock lock(write_mu_);
    if (write_failure_.ok() || i < write_failure_index_) {
      write_failure_ = std::move(st);
      write_failure_index_ = i;
    }
    write_failed_.store(true, std::memory_order_relaxed);
  }

  SeekableReader& source_;
  const ChunkFileHeader& header_;
  ByteView source_key_;
  const Prepared& dest_;
  FileWriter* out_;
  const std::uint64_t dest_data_offset_;
  Mutex write_mu_;
  Status write_failure_ GUARDED_BY(write_mu_);
  std::uint32_t write_failure_index_ GUARDED_BY(write_mu_) = 0;
  std::atomic<bool> write_failed_{false};
};

// A file of `size` bytes whose records are of the writer's chunk size, each as long as the
// header says and adding up to its plain size: the layout of every file our writers made.
// The lengths are the ones chunk_length_in_buffer finds in the whole file.
bool laid_out_as_written(std::uint64_t size, const ChunkFileHeader& header) {
  if (header.chunk_size != kWriterChunkSize || header.chunk_count == 0) return false;
  const std::uint32_t last = header.chunk_count - 1;
  const std::uint64_t last_length = header.record_plain_length(last);
  if (last_length > header.chunk_size || std::uint64_t{last} * header.chunk_size + last_length != header.plain_size) {
    return false;
  }
  const std::uint64_t end = header.record_offset(last) + kRecordOverhead + last_length;
  // Bytes after a full last record are not part of it; after a short one they would be.
  return last_length == header.chunk_size ? size >= end : size == end;
}

// The front of a file of `size` bytes as parse_chunk_file_header reads it: the magic, and
// when that names a known version its header and meta block (fewer bytes when the file is
// shorter). The reader is left after them.
Result<Bytes> read_chunk_file_head(SeekableReader& file, std::uint64_t size) {
  Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeaderV4Size)));
  QM_TRY(read_exact(file, head.data(), std::min<std::size_t>(head.size(), 3)));
  const std::size_t header_length =
      head.size() < 3 || head[0] != 'K' || head[1] != 'Q' ? 0 : detail::header_length(head[2]);
  if (header_length == 0 || size < header_length) {
    head.resize(std::min<std::size_t>(head.size(), 3));
    return head;
  }
  head.resize(header_length);
  QM_TRY(read_exact(file, head.data() + 3, header_length - 3));
  const std::uint64_t meta = detail::get_u32(head.data() + detail::meta_length_offset(head[2]));
  const auto with_meta = static_cast<std::size_t>(std::min<std::uint64_t>(size, header_length + meta));
  head.resize(with_meta);
  QM_TRY(read_exact(file, head.data() + header_length, with_meta - header_length));
  return head;
}

}  // namespace

Result<bool> reseal_chunk_file_as_v4(SeekableReader& source, std::uint64_t size, const ChunkFileHeader& header,
                                     ByteView source_key, const std::string& destination, ByteView dest_key,
                                     std::string_view mime, std::string_view original_name) {
  if (dest_key.size() != kDerivedKeySize || (header.version != 4 && source_key.size() != kAesKeySize) ||
      !laid_out_as_written(size, header) || !source.seek(header.data_offset).ok()) {
    return false;
  }
  auto prepared = prepare(header.plain_size, dest_key, mime, original_name, fresh_salt());
  if (!prepared.ok() || prepared->count != header.chunk_count) return false;
  const Prepared& p = *prepared;

  const std::string temp = detail::temp_sibling_name(destination);
  auto created = FileWriter::create(temp);
  std::unique_ptr<FileWriter> out = created.ok() ? std::move(*created) : nullptr;
  ResealStages stages(source, header, detail::chunk_key(header, source_key), p, out.get());
  if (!out) {
    stages.fail_before_records(io_error("tmp書き込みエラー: ", created.status()));
  } else if (Status st = out->write(p.pre.header, kHeaderV4Size); !st.ok()) {
    stages.fail_before_records(io_error("tmp書き込みエラー: ", st));
  } else if (st = out->write(p.pre.meta.data(), p.pre.meta.size()); !st.ok()) {
    stages.fail_before_records(io_error("tmp書き込みエラー: ", st));
  } else if (st = out->flush(); !st.ok()) {
    stages.fail_before_records(io_error("tmp書き込みエラー: ", st));
  }
  Status st = detail::run_chunk_pipeline(stages, header.chunk_count, kWriterChunkSize + kRecordOverhead,
                                         p.file_key.view(), GcmCipher::Direction::kSeal);
  if (st.ok()) st = stages.first_write_failure();
  if (st.ok()) {
    st = out->close();
    if (!st.ok()) st = io_error("tmp書き込みエラー: ", st);
  }
  if (!st.ok()) {
    if (out) detail::discard_temp(std::move(out), temp);  // a torn temporary file is of no use to anyone
    return st;
  }
  QM_TRY(os::atomic_replace_file(temp, destination));
  return true;
}

Result<bool> reseal_chunk_file_at(const std::string& source_path, std::uint8_t max_version, ByteView source_key,
                                  const std::string& destination, ByteView dest_key,
                                  const std::optional<TypeAndName>& type_and_name) {
  auto in = FileReader::open(source_path);
  if (!in.ok()) return false;
  auto size = (*in)->size();
  if (!size.ok()) return false;
  auto head = read_chunk_file_head(**in, *size);
  if (!head.ok() || !has_chunk_file_magic(*head) || (*head)[2] > max_version) return false;
  QM_ASSIGN_OR_RETURN(ChunkFileHeader header, parse_chunk_file_header(*head, source_key));
  QM_TRY(check_plain_size_fits(header, *size));
  const TypeAndName written = type_and_name ? *type_and_name : TypeAndName{header.mime, header.original_name};
  return reseal_chunk_file_as_v4(**in, *size, header, source_key, destination, dest_key, written.mime,
                                 written.original_name);
}

}  // namespace quillmar::crypto
