#pragma once
// The small reader and writer interfaces through which the chunk format streams, so that
// the format code is bytes in, bytes out and its tests can run on memory. Errors carry
// the system's error text alone (the callers add their own prefix).
// FileReader and FileWriter are the disk implementations: standard buffered files with
// an 8 KiB buffer. Thread safety: one thread at a time (the chunk streams hand a reader
// from one worker thread to the next under a lock), except for the positional reads and
// writes (read_exact_at, write_at), which several threads may make at once.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"

namespace quillmar::os {
class File;
}

namespace quillmar::crypto {

// Text used when a stream ends before an exact read is satisfied.
inline constexpr const char* kUnexpectedEof = "unexpected end of file";

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `n` bytes; 0 only at the end (or for n == 0).
  virtual Result<std::size_t> read(std::uint8_t* buf, std::size_t n) = 0;
};

class SeekableReader : public ByteReader {
 public:
  virtual Status seek(std::uint64_t position) = 0;
  // Total length of the underlying file or buffer.
  virtual Result<std::uint64_t> size() = 0;
  // Exactly `n` bytes at `position`, the reader's position left alone; kUnexpectedEof when
  // the file or buffer ends first. Several threads may call it at once.
  virtual Status read_exact_at(std::uint64_t position, std::uint8_t* buf, std::size_t n) const = 0;
};

// Reads exactly `n` bytes; kUnexpectedEof when the stream ends first.
Status read_exact(ByteReader& reader, std::uint8_t* buf, std::size_t n);
// Reads until `n` bytes or the end; returns the count.
Result<std::size_t> read_full(ByteReader& reader, std::uint8_t* buf, std::size_t n);

// Reads from a caller-owned buffer, which must outlive the reader.
class MemoryReader final : public SeekableReader {
 public:
  explicit MemoryReader(ByteView data) : data_(data) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  Status seek(std::uint64_t position) override;
  Result<std::uint64_t> size() override { return static_cast<std::uint64_t>(data_.size()); }
  Status read_exact_at(std::uint64_t position, std::uint8_t* buf, std::size_t n) const override;

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

class FileReader final : public SeekableReader {
 public:
  // NotFound / IoError with the system's error text.
  static Result<std::unique_ptr<FileReader>> open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  Status seek(std::uint64_t position) override;
  Result<std::uint64_t> size() override;
  Status read_exact_at(std::uint64_t position, std::uint8_t* buf, std::size_t n) const override;
  // A hint that bytes [position, position + n) will be read soon: the kernel starts
  // reading them in meanwhile (see os::start_readahead).
  void prefetch(std::uint64_t position, std::uint64_t n) const;

 private:
  explicit FileReader(std::FILE* f) : file_(f) {}
  std::FILE* file_;
};

// Reads an open file by position through the caller's descriptor, which must outlive the
// reader: what is read is the file that was opened (and checked), whatever its name has
// come to point at since. Errors carry the system's text.
class DescriptorReader final : public SeekableReader {
 public:
  explicit DescriptorReader(const os::File& file) : file_(file) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  Status seek(std::uint64_t position) override;
  Result<std::uint64_t> size() override;
  Status read_exact_at(std::uint64_t position, std::uint8_t* buf, std::size_t n) const override;

 private:
  const os::File& file_;
  std::uint64_t pos_ = 0;
};

class FileWriter final {
 public:
  // Creates or truncates `path`.
  static Result<std::unique_ptr<FileWriter>> create(const std::string& path);
  ~FileWriter();  // closes without reporting; call close() to see errors
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  Status write(const std::uint8_t* data, std::size_t n);
  // All `n` bytes at `position` straight to the file (pwrite), the stream's position left
  // alone; call flush() first for what write() left in the buffer.
  Status write_at(std::uint64_t position, const std::uint8_t* data, std::size_t n);
  Status flush();
  Status seek(std::uint64_t position);
  Status close();

 private:
  explicit FileWriter(std::FILE* f) : file_(f) {}
  std::FILE* file_;
  std::uint64_t since_writeback_ = 0;  // bytes written since the disk was last asked to start
};

}  // namespace quillmar::crypto
