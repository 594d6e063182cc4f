/*
 * Stores a growing byte sequence on disk as fixed-size blocks, each sealed with GCM, and can turn
 * the file into plain bytes when the content must outlive the object. Reads and writes are split
 * at block borders; written blocks pass through the shared block_buffer_ and encrypt_block, and
 * written_ tells sealed slots from holes. A rescue runs one way: materialize rewrites the file in
 * place from the front, after which writes are refused, and rename_plain gives the result a
 * lasting name. If that cannot be finished, rescue_to_plain copies the content out through
 * read_at.
 */
#include <algorithm>
#include <cerrno>
#include <optional>

#include "quillmar/crypto/gcm.h"
#include "quillmar/keys/encrypted_spool.h"
#include "quillmar/keys/plain_spool.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/random.h"

namespace quillmar::keys {
namespace {

// Rounds up, so with 65536-byte blocks 0 gives 0, 65536 gives 1 and 65537 gives 2.
std::uint64_t blocks_for(std::uint64_t len) { return (len + SpoolFile::kBlock - 1) / SpoolFile::kBlock; }

Status io_error(const char* what, int err) {
  return Status::IoError(std::string(what) + ": " + os::strerror_text(err));
}

Status write_all_at(os::File& file, const std::uint8_t* data, std::size_t n, std::uint64_t offset) {
  if (int err = file.write_at(offset, data, n); err != 0) return io_error("write", err);
  return Status::Ok();
}

// Reads until `n` bytes or the end of the file; the number read.
Result<std::size_t> read_up_to(const os::File& file, std::uint8_t* dest, std::size_t n, std::uint64_t offset) {
  auto got = file.read_at(offset, dest, n);
  if (!got.ok()) return io_error("read", got.error());
  return *got;
}

// Only a name that is already taken leads to another try with a new id; other errors end the loop
// at once. On success `path` holds the name that was created.
Result<os::File> create_exclusive(const std::string& dir, const std::string& suffix, std::string& path,
                                  os::File::Access access) {
  for (int attempt = 0; attempt < kSpoolCreateAttempts; ++attempt) {
    path = os::join(dir, new_spool_id() + suffix);
    auto file = os::File::create_new(path, access, 0600);
    if (file.ok()) return std::move(*file);
    if (file.error() != EEXIST) return Status::Error("spool_create_failed: " + os::strerror_text(file.error()));
  }
  return Status::Error("spool_create_failed: name collision");
}

// The spool id and the block index: a record is bound to its slot and its spool.
std::array<std::uint8_t, 24> block_aad(const std::array<std::uint8_t, 16>& id, std::uint64_t i) {
  std::array<std::uint8_t, 24> aad{};
  std::copy(id.begin(), id.end(), aad.begin());
  // The index is stored most significant byte first, so block 258 ends the array with the bytes 1
  // and 2.
  for (int b = 0; b < 8; ++b) aad[16 + b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return aad;
}

}  // namespace

Result<std::unique_ptr<SpoolFile>> SpoolFile::create() {
  std::unique_ptr<SpoolFile> s(new SpoolFile());
  // The key is drawn per spool and is not written to the file, so the sealed records can be read
  // back only through this object.
  os::random_bytes(s->key_.data(), s->key_.size());
  os::random_bytes(s->id_.data(), s->id_.size());
  QM_ASSIGN_OR_RETURN(std::string dir, ensure_spool_subdir(spool_root(), "w"));
  QM_ASSIGN_OR_RETURN(s->file_, create_exclusive(dir, ".qsp", s->path_, os::File::Access::kReadWrite));
  return s;
}

SpoolFile::~SpoolFile() {
  close();
  crypto::wipe(key_.data(), key_.size());
}

// Seals the whole of block_buffer_ into slot i, so callers must fill all kBlock bytes first. The
// record is a 12-byte nonce followed by the ciphertext and its tag.
Status SpoolFile::encrypt_block(std::uint64_t i) {
  if (rescue_under_way()) return Status::Error("spool is being rescued");
  std::uint8_t record[kRecord];
  // Each rewrite of a slot takes a new random nonce, because GCM must not see the same nonce twice
  // under one key.
  os::random_bytes(record, 12);
  auto aad = block_aad(id_, i);
  if (!crypto::gcm_seal(key_, record, aad, block_buffer_, record + 12).ok()) {
    return Status::Error("spool block encrypt failed");
  }
  if (!file_.is_open()) return Status::NotFound("spool closed");
  QM_TRY(write_all_at(file_, record, kRecord, i * kRecord));
  // The slot is marked only after the write succeeded; slots skipped on the way get 0 and keep
  // reading as zeros.
  if (written_.size() < i + 1) written_.resize(i + 1, 0);
  written_[i] = 1;
  return Status::Ok();
}

// The order of the sources matters: a block held in memory after a failed plain write comes first,
// then blocks already rewritten as plain bytes, then sealed records, and last holes. During a
// rescue the records of the first two kinds are already overwritten, although written_ still marks
// them.
Status SpoolFile::read_block(std::uint64_t i, std::uint8_t* dest, std::size_t count) {
  if (pending_plain_ && pending_plain_->first == i) {
    std::copy(pending_plain_->second.data(), pending_plain_->second.data() + count, dest);
    return Status::Ok();
  }
  if (i < plain_blocks_) {
    // After a failed rename the file may be closed; its plain blocks are read by name.
    os::File reopened;
    if (!file_.is_open()) {
      auto f = os::File::open(path_, os::File::Access::kRead);
      if (!f.ok()) return io_error("open", f.error());
      reopened = std::move(*f);
    }
    auto got = read_up_to(file_.is_open() ? file_ : reopened, dest, count, i * kBlock);
    if (!got.ok()) return got.status();
    // Once materialize has cut the file to len_, the last block can be short: at 150000 bytes
    // block 2 holds 18928 bytes and the rest is filled with zeros.
    std::fill(dest + *got, dest + count, 0);
    return Status::Ok();
  }
  if (block_written(i)) {
    if (!file_.is_open()) return Status::NotFound("spool closed");
    std::vector<std::uint8_t> record(kRecord);
    QM_ASSIGN_OR_RETURN(std::size_t got, read_up_to(file_, record.data(), kRecord, i * kRecord));
    auto aad = block_aad(id_, i);
    // A whole block opens straight into the caller's buffer; a part goes through a copy.
    std::optional<crypto::SecretBytes> part;
    if (count < kBlock) part.emplace(kBlock);
    std::uint8_t* out = part ? part->data() : dest;
    if (got != kRecord || !crypto::gcm_open(key_, record.data(), aad, {record.data() + 12, kRecord - 12}, out).ok()) {
      if (!part) crypto::wipe(dest, count);
      return Status::Corruption("spool block authentication failed");
    }
    if (part) std::copy(part->data(), part->data() + count, dest);
    return Status::Ok();
  }
  std::fill(dest, dest + count, 0);
  return Status::Ok();
}

Result<std::size_t> SpoolFile::read_at(std::uint64_t offset, std::uint8_t* dest, std::size_t n) {
  if (offset >= len_ || n == 0) return std::size_t{0};
  // The request is clamped to the length, so a read across the end returns fewer bytes than asked
  // and no padding.
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - offset));
  std::optional<crypto::SecretBytes> scratch;  // only for blocks read in part
  std::size_t done = 0;
  while (done < count) {
    std::uint64_t pos = offset + done;
    std::uint64_t i = pos / kBlock;
    std::size_t in_block = static_cast<std::size_t>(pos % kBlock);
    std::size_t take = std::min<std::size_t>(count - done, kBlock - in_block);
    // Authentication covers a block as a whole, so even a few bytes need the full block opened in
    // scratch. A 20-byte read at 65530 takes 6 bytes from block 0 and 14 from block 1.
    if (take == kBlock) {
      QM_TRY(read_block(i, dest + done, kBlock));
    } else {
      if (!scratch) scratch.emplace(kBlock);
      QM_TRY(read_block(i, scratch->data(), kBlock));
      std::copy(scratch->data() + in_block, scratch->data() + in_block + take, dest + done);
    }
    done += take;
  }
  return count;
}

// Extends the file to whole records and does not shrink it. The added bytes are no valid records,
// but their slots are unmarked in written_, so read_block returns zeros without looking at them.
Status SpoolFile::grow_file_to(std::uint64_t len) {
  if (!file_.is_open()) return Status::NotFound("spool closed");
  auto size = file_.size();
  if (!size.ok()) return io_error("stat", size.error());
  std::uint64_t want = blocks_for(len) * kRecord;
  if (*size < want) {
    if (int err = file_.truncate(want); err != 0) return io_error("truncate", err);
  }
  return Status::Ok();
}

Status SpoolFile::write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  if (rescue_under_way()) return Status::Error("spool is being rescued");
  std::uint64_t end = offset + n;
  if (end > len_) QM_TRY(grow_file_to(end));
  std::size_t done = 0;
  while (done < n) {
    std::uint64_t pos = offset + done;
    std::uint64_t i = pos / kBlock;
    std::size_t in_block = static_cast<std::size_t>(pos % kBlock);
    std::size_t take = std::min<std::size_t>(n - done, kBlock - in_block);
    // A partial write must merge with the block's present content, since the whole block is sealed
    // again; a full block skips this read.
    if (take < kBlock) QM_TRY(read_block(i, block_buffer_.data(), kBlock));
    std::copy(data + done, data + done + take, block_buffer_.data() + in_block);
    QM_TRY(encrypt_block(i));
    done += take;
  }
  len_ = std::max(len_, end);
  return Status::Ok();
}

Status SpoolFile::set_len(std::uint64_t new_len) {
  if (rescue_under_way()) return Status::Error("spool is being rescued");
  if (new_len >= len_) {
    QM_TRY(grow_file_to(new_len));
    len_ = new_len;
    return Status::Ok();
  }
  std::uint64_t tail = new_len % kBlock;
  std::uint64_t last = new_len / kBlock;
  // The cut-off part of the last kept block is zeroed and sealed again, or growing the spool later
  // would bring the old bytes back. Going from 100000 to 70000 clears block 1 from byte 4464 on.
  if (tail != 0 && block_written(last)) {
    QM_TRY(read_block(last, block_buffer_.data(), kBlock));
    std::fill(block_buffer_.data() + tail, block_buffer_.data() + kBlock, 0);
    QM_TRY(encrypt_block(last));
  }
  // The file is cut before the block map and the length change, so a failed cut leaves
  // both as they were and every block below the old length still reads back.
  if (!file_.is_open()) return Status::NotFound("spool closed");
  QM_TRY(os::fault_point("spool.truncate"));
  if (int err = file_.truncate(blocks_for(new_len) * kRecord); err != 0) return io_error("truncate", err);
  // Forgetting the dropped slots makes them read as zeros if the spool grows again.
  if (written_.size() > blocks_for(new_len)) written_.resize(blocks_for(new_len));
  len_ = new_len;
  return Status::Ok();
}

// Converts in place and can be called again after a failure, going on from plain_blocks_.
// Ascending order is essential: plain block i ends at (i + 1) * kBlock, before record i + 1 starts
// at (i + 1) * kRecord, so no unread record is overwritten.
Status SpoolFile::materialize() {
  if (plain_) return Status::Ok();
  crypto::SecretBytes buffer(kBlock);
  for (std::uint64_t i = plain_blocks_; i < blocks_for(len_); ++i) {
    QM_TRY(read_block(i, buffer.data(), kBlock));
    Status wrote =
        !file_.is_open() ? Status::NotFound("spool closed") : write_all_at(file_, buffer.data(), kBlock, i * kBlock);
    if (!wrote.ok()) {
      // The failed write may have damaged record i already, so its plain content stays in memory
      // for read_block and for the next attempt.
      crypto::SecretBytes keep(kBlock);
      std::copy(buffer.data(), buffer.data() + kBlock, keep.data());
      pending_plain_.emplace(i, std::move(keep));
      return wrote;
    }
    pending_plain_.reset();
    plain_blocks_ = i + 1;
  }
  if (!file_.is_open()) return Status::NotFound("spool closed");
  // Whole blocks were written and old record bytes may follow them; the cut leaves exactly len_
  // bytes.
  if (int err = file_.truncate(len_); err != 0) return io_error("truncate", err);
  (void)file_.sync();
  plain_ = true;
  return Status::Ok();
}

Status SpoolFile::rename_plain(const std::string& path) {
  if (!plain_) return Status::Error("spool is not plain yet");
  file_.close();
  if (int err = os::rename_errno(path_, path); err != 0) {
    // The file was closed for the rename, so it is opened again under its old name; should that
    // fail too, read_block opens it by path.
    if (auto again = os::File::open(path_, os::File::Access::kReadWrite); again.ok()) file_ = std::move(*again);
    return io_error("rename", err);
  }
  rescued_ = true;
  path_ = path;
  return Status::Ok();
}

// Returns the path of the plain content, or nothing if none could be produced.
std::optional<std::string> SpoolFile::rescue_to_plain() {
  (void)materialize();
  if (plain_) {
    auto dir = ensure_spool_subdir(spool_root(), "k");
    if (dir.ok()) {
      std::string target = os::join(*dir, new_spool_id() + ".plain");
      if (rename_plain(target).ok()) return target;
    }
  } else if (auto dir = ensure_spool_subdir(spool_root(), "k"); dir.ok()) {
    std::string target;
    auto copy = create_exclusive(*dir, ".plain", target, os::File::Access::kWrite);
    if (copy.ok()) {
      crypto::SecretBytes buffer(kBlock);
      bool ok = true;
      // The copy reads through read_at, which can combine plain, pending and still sealed blocks
      // of a half-finished conversion.
      for (std::uint64_t off = 0; ok && off < len_; off += kBlock) {
        auto got = read_at(off, buffer.data(), kBlock);
        ok = got.ok() && write_all_at(*copy, buffer.data(), *got, off).ok();
      }
      ok = ok && copy->sync() == 0;
      copy->close();
      // rescued_ stays false here, so close still deletes the spool file now that the copy is
      // complete.
      if (ok) return target;
      (void)os::remove_file(target);
    }
  }
  // Keeps close from deleting the file, which matters when it is plain but could not be moved: its
  // present path is then the result.
  rescued_ = true;
  if (plain_) return path_;
  return std::nullopt;
}

void SpoolFile::close() {
  if (closed_) return;
  closed_ = true;
  file_.close();
  if (!rescued_) (void)os::remove_file(path_);
}

}  // namespace quillmar::keys
