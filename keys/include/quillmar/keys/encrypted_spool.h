#pragma once
// SpoolFile: a random-access temporary file in the spool's "w" folder whose content
// reaches the disk only encrypted, under a key that exists only in this object. The
// logical content is cut into 64 KiB blocks; block i is stored at i * 65,564 as a 12-byte
// nonce, the AES-256-GCM ciphertext of the whole block and its 16-byte tag, with the
// spool id and i (big-endian u64) as associated data (layout: encrypted_spool.md).
// A spool can be turned into a plain file in place or by copy (the rescue); otherwise
// closing it deletes its file.
// Thread safety: none; one thread at a time (the drive serialises calls per file).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {

class SpoolFile final {
 public:
  static constexpr std::uint64_t kBlock = 65536;
  static constexpr std::uint64_t kRecord = 12 + kBlock + 16;

  // A new empty spool; the errors of ensure_spool_subdir, "spool_create_failed: {}",
  // "spool_create_failed: name collision".
  static Result<std::unique_ptr<SpoolFile>> create();
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Bytes read: exactly min(n, len - offset); never-written bytes read as zeros.
  Result<std::size_t> read_at(std::uint64_t offset, std::uint8_t* dest, std::size_t n);
  // Extends len to at least offset + n; on an error len is unchanged.
  Status write_at(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
  // Truncates or extends; on an error len and the block map are unchanged.
  Status set_len(std::uint64_t len);
  std::uint64_t len() const { return len_; }

  // Rewrites the file in place as its plain content; a failed run can be repeated.
  Status materialize();
  // Moves the plain file to `path`; "spool is not plain yet" before materialize.
  Status rename_plain(const std::string& path);
  // Where a plain copy of the content now is, or none.
  std::optional<std::string> rescue_to_plain();
  // Closes the file and deletes it unless rescued; a second call does nothing.
  void close();

  const std::string& path() const { return path_; }

 private:
  SpoolFile() = default;
  bool rescue_under_way() const { return plain_blocks_ > 0 || pending_plain_.has_value() || plain_ || rescued_; }
  Status read_block(std::uint64_t i, std::uint8_t* dest, std::size_t count);
  Status encrypt_block(std::uint64_t i);
  Status grow_file_to(std::uint64_t len);
  bool block_written(std::uint64_t i) const { return i < written_.size() && written_[i] != 0; }

  os::File file_;
  std::string path_;
  std::vector<std::uint8_t> written_;
  crypto::SecretBytes block_buffer_{kBlock};
  std::optional<std::pair<std::uint64_t, crypto::SecretBytes>> pending_plain_;
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> id_{};
  std::uint64_t len_ = 0;
  std::uint64_t plain_blocks_ = 0;
  bool plain_ = false;
  bool rescued_ = false;
  bool closed_ = false;
};

}  // namespace quillmar::keys
