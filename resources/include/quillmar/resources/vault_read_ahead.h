#pragma once
// Read-ahead for vault answers read in order (a video, a large download): once a worker
// has handed over an open range of a chunk file, it opens the ranges after it while the
// host sends the answer, and the request for exactly one of those ranges takes the opened
// bytes instead of reading and decrypting them again.
// An entry goes only to a request for the same opened file (path, volume, inode, size and
// change times), the same first and last byte and the same key bytes, and only once. One
// that nobody takes is wiped by the worker that made it after `keep`. The store holds at
// most `capacity` entries not yet taken; when it is full, the opened entry that has waited
// longest is wiped to make room (its reader has moved elsewhere: a seek), and when every
// entry is still being opened, a worker opens nothing more ahead.
// Thread safety: every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/platform/files.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::resources {

// Which opened file a range belongs to: its canonical path and its descriptor's stamp.
struct RangeSource {
  std::string path;
  os::FileStamp stamp;
  bool operator==(const RangeSource&) const = default;
};

// What the header of a chunk file said when a worker read it: its plain size and type.
struct RangeFile {
  std::uint64_t plain_size = 0;
  std::string mime;
};

class VaultReadAhead final {
 public:
  struct Entry;

  VaultReadAhead(std::size_t capacity, std::chrono::milliseconds keep);
  VaultReadAhead(const VaultReadAhead&) = delete;
  VaultReadAhead& operator=(const VaultReadAhead&) = delete;

  // A place for bytes `first`..`last` of `source`, opened with `key`, for the caller to fill
  // with `fill`; none when every place is being filled or that range is already there.
  // `file` is what the caller read in the file's header.
  std::shared_ptr<Entry> begin(const RangeSource& source, std::uint64_t first, std::uint64_t last, crypto::ByteView key,
                               const RangeFile& file = {});
  // What the header of `source` said to a worker that opened ranges of it under `key`, while
  // one of those entries is held; a request for the same opened file need not read the
  // header again.
  std::optional<RangeFile> file_of(const RangeSource& source, crypto::ByteView key);
  // Hands the opened bytes over (none: the opening failed, and takers open the range
  // themselves); `keep` runs from here.
  void fill(const std::shared_ptr<Entry>& entry, std::optional<crypto::Bytes> bytes);
  // Waits until a filled entry is taken or its `keep` has passed, then drops it, wiping the
  // bytes if nobody took them.
  void settle(const std::shared_ptr<Entry>& entry);
  // The bytes of a matching entry, waiting up to `wait` while one is being filled; none
  // when there is none, it failed, or the wait ran out.
  std::optional<crypto::Bytes> take(const RangeSource& source, std::uint64_t first, std::uint64_t last,
                                    crypto::ByteView key, std::chrono::milliseconds wait);
  // Entries held now, for tests.
  std::size_t size();

 private:
  const std::size_t capacity_;
  const std::chrono::milliseconds keep_;
  Mutex mu_;
  std::condition_variable changed_;  // an entry filled, failed or taken
  std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

// The store the vault workers share: four entries not yet taken (16 MiB of open ranges at
// most), kept one second.
VaultReadAhead& vault_read_ahead();

}  // namespace quillmar::resources
