/*
 * Byte sources and sinks over memory, a positioned file object and stdio streams. Sequential reads
 * move a position that seek resets, while the positioned calls name their own offset and treat a
 * short read as an error. The free functions build full reads on top of any reader, and system
 * failures are turned into statuses in one place.
 */
#include "quillmar/crypto/byte_stream.h"

#include <cerrno>
#include <cstring>

#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/os_error.h"

namespace quillmar::crypto {

namespace {

constexpr std::size_t kStreamBuffer = 8 * 1024;
// 8 << 20 is 8,388,608 bytes, or 8 MiB.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// A missing file keeps its own status code, so callers can tell it from other I/O failures.
Status errno_status(int err) {
  return Status(os::is_not_found(err) ? StatusCode::kNotFound : StatusCode::kIoError, os::error_text(err));
}

// Callers set errno to 0 before the stdio call, so a zero here means the library gave no reason
// and EIO stands in. errno is saved before anything else can change it, and clearing the stream's
// flags keeps this error from being reported again by a later call.
Status stream_error(std::FILE* f) {
  const int err = errno != 0 ? errno : EIO;
  std::clearerr(f);
  return errno_status(err);
}

}  // namespace

// On a short read the bytes already obtained stay in `buf` and the reader stays advanced.
Status read_exact(ByteReader& reader, std::uint8_t* buf, std::size_t n) {
  QM_ASSIGN_OR_RETURN(std::size_t got, read_full(reader, buf, n));
  if (got != n) return Status::IoError(kUnexpectedEof);
  return Status::Ok();
}

// A single read may return less than asked, so only a count of 0 means the end. With n = 10 and
// reads of 6, 3 and 0, the answer is 9, which read_exact turns into an error.
Result<std::size_t> read_full(ByteReader& reader, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    QM_ASSIGN_OR_RETURN(std::size_t k, reader.read(buf + got, n - got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

Result<std::size_t> MemoryReader::read(std::uint8_t* buf, std::size_t n) {
  // The position is tested first because the unsigned subtraction would wrap if it lay past the
  // end.
  const std::size_t k = pos_ >= data_.size() ? 0 : std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status MemoryReader::read_exact_at(std::uint64_t position, std::uint8_t* buf, std::size_t n) const {
  // Comparing with the remainder avoids the overflow that position + n could cause. With 100 bytes
  // held, position 90 and n = 20 fail since 20 > 10; position 100 with n = 0 succeeds.
  if (position > data_.size() || n > data_.size() - position) return Status::IoError(kUnexpectedEof);
  if (n > 0) std::memcpy(buf, data_.data() + position, n);
  return Status::Ok();
}

Status MemoryReader::seek(std::uint64_t position) {
  // A position past the end is clamped to it, so the next read answers 0 bytes rather than an
  // error.
  pos_ = position > data_.size() ? data_.size() : static_cast<std::size_t>(position);
  return Status::Ok();
}

Result<std::size_t> DescriptorReader::read(std::uint8_t* buf, std::size_t n) {
  auto got = file_.read_at(pos_, buf, n);
  if (!got.ok()) return errno_status(got.error());
  // The position moves only after a successful read, so a failed one can be repeated from the same
  // place.
  pos_ += *got;
  return *got;
}

Status DescriptorReader::seek(std::uint64_t position) {
  // Only records the offset; nothing is checked against the file's size here.
  pos_ = position;
  return Status::Ok();
}

Result<std::uint64_t> DescriptorReader::size() {
  auto n = file_.size();
  if (!n.ok()) return errno_status(n.error());
  return *n;
}

Status DescriptorReader::read_exact_at(std::uint64_t position, std::uint8_t* buf, std::size_t n) const {
  auto got = file_.read_at(position, buf, n);
  if (!got.ok()) return errno_status(got.error());
  if (*got != n) return Status::IoError(kUnexpectedEof);
  return Status::Ok();
}

Result<std::unique_ptr<FileReader>> FileReader::open(const std::string& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return errno_status(errno != 0 ? errno : EIO);
  // The buffer must be set before the first operation on the stream. Passing null lets stdio
  // allocate and free it.
  std::setvbuf(f, nullptr, _IOFBF, kStreamBuffer);
  return std::unique_ptr<FileReader>(new FileReader(f));
}

FileReader::~FileReader() { std::fclose(file_); }

Result<std::size_t> FileReader::read(std::uint8_t* buf, std::size_t n) {
  errno = 0;
  const std::size_t k = std::fread(buf, 1, n, file_);
  // Bytes obtained before an error are returned as a short count; the error is reported by a call
  // that gets none.
  if (k == 0 && std::ferror(file_)) return stream_error(file_);
  return k;
}

Status FileReader::seek(std::uint64_t position) {
  errno = 0;
  if (fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) return stream_error(file_);
  return Status::Ok();
}

void FileReader::prefetch(std::uint64_t position, std::uint64_t n) const {
  os::start_readahead(fileno(file_), position, n);
}

Status FileReader::read_exact_at(std::uint64_t position, std::uint8_t* buf, std::size_t n) const {
  // Goes to the descriptor directly, bypassing the stream's buffer.
  auto got = os::read_at(fileno(file_), position, buf, n);
  if (!got.ok()) return errno_status(got.error());
  if (*got != n) return Status::IoError(kUnexpectedEof);
  return Status::Ok();
}

// Finds the size by seeking to the end and back, so sequential reading continues where it was. If
// the return seek fails, the stream stays at the end.
Result<std::uint64_t> FileReader::size() {
  errno = 0;
  const off_t here = ftello(file_);
  if (here < 0 || fseeko(file_, 0, SEEK_END) != 0) return stream_error(file_);
  const off_t end = ftello(file_);
  if (end < 0 || fseeko(file_, here, SEEK_SET) != 0) return stream_error(file_);
  return static_cast<std::uint64_t>(end);
}

Result<std::unique_ptr<FileWriter>> FileWriter::create(const std::string& path) {
  errno = 0;
  // Mode "wb" empties an existing file at once.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return errno_status(errno != 0 ? errno : EIO);
  std::setvbuf(f, nullptr, _IOFBF, kStreamBuffer);
  return std::unique_ptr<FileWriter>(new FileWriter(f));
}

// A failure of the last buffered write is lost here; call close() to learn of it.
FileWriter::~FileWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

Status FileWriter::write(const std::uint8_t* data, std::size_t n) {
  errno = 0;
  if (n > 0 && std::fwrite(data, 1, n, file_) != n) return stream_error(file_);
  // The files written here are kept, and most are flushed to disk once whole: the disk
  // starts on them as they are written, working while the cipher does rather than after.
  since_writeback_ += n;
  // The counter restarts from zero instead of carrying the excess: 1 MiB writes trigger this on
  // every eighth, and one 20 MiB write triggers it once.
  if (since_writeback_ >= kWritebackStep) {
    since_writeback_ = 0;
    os::start_writeback(fileno(file_));
  }
  return Status::Ok();
}

Status FileWriter::write_at(std::uint64_t position, const std::uint8_t* data, std::size_t n) {
  // Bypasses the stdio buffer. Bytes from write() that are still buffered reach the file later and
  // would overwrite an overlapping range, so flush() first in that case.
  if (int err = os::write_at(fileno(file_), position, data, n); err != 0) return errno_status(err);
  return Status::Ok();
}

// Hands buffered bytes to the operating system; this alone does not force them onto the disk.
Status FileWriter::flush() {
  errno = 0;
  if (std::fflush(file_) != 0) return stream_error(file_);
  return Status::Ok();
}

Status FileWriter::seek(std::uint64_t position) {
  errno = 0;
  if (fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) return stream_error(file_);
  return Status::Ok();
}

Status FileWriter::close() {
  std::FILE* f = file_;
  // Cleared first because fclose releases the stream even when it fails, and the destructor must
  // not close it again. No other method may be called afterwards.
  file_ = nullptr;
  errno = 0;
  // The rest is started on too, so that a later flush of the file (or of a folder of them at
  // once) finds it on its way to the disk; a failed write is fclose's to report.
  if (std::fflush(f) == 0) os::start_writeback(fileno(f));
  if (std::fclose(f) != 0) return errno_status(errno != 0 ? errno : EIO);
  return Status::Ok();
}

}  // namespace quillmar::crypto
