#pragma once
// Opening the chunks that follow the one a handle reads, on worker threads of the handle's
// own, so that a file read from start to end finds each chunk opened before it asks: the
// kernel's requests then cost a copy, and the reading thread no longer waits for the disk
// and the cipher in turn.
// Only a help: a chunk not asked for, or one a worker could not open, is opened by the
// caller as before, so that every answer (and every failure) is the caller's own.
// Thread safety: take and ahead_of from one thread at a time (the handle's, under its
// mutex); the workers share the slots under mu_. The destructor waits for the workers.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "quillmar/crypto/byte_stream.h"
#include "quillmar/crypto/chunk_file.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::drive {

class ChunkReadAhead final {
 public:
  // Chunks of the file `file` under `header` (copied), opened with `key`.
  ChunkReadAhead(std::shared_ptr<const crypto::FileReader> file, const crypto::ChunkFileHeader& header,
                 std::shared_ptr<const crypto::SecretBytes> key);
  ~ChunkReadAhead();
  ChunkReadAhead(const ChunkReadAhead&) = delete;
  ChunkReadAhead& operator=(const ChunkReadAhead&) = delete;

  // Chunk `index` once a worker has opened it (waiting while one is at it): its bytes
  // swapped into `plain`, whose old buffer is kept for a later chunk. False when no worker
  // has it or the worker failed: the caller opens it itself.
  bool take(std::uint32_t index, crypto::Bytes& plain);
  // Asks for the few chunks after `index`; those at or before it are dropped. False when
  // nothing is opened ahead (chunks too large, or no thread could be started).
  bool ahead_of(std::uint32_t index);

 private:
  enum class State { kWanted, kBusy, kReady, kFailed };
  struct Slot {
    std::uint32_t index = 0;
    State state = State::kWanted;
    bool dropped = false;  // given up while a worker had it: the worker frees it
    crypto::Bytes plain;
  };

  void work();
  // Keeps a buffer a chunk was handed out in for a later one, or wipes it when enough are kept.
  void keep_spare(crypto::Bytes buf) REQUIRES(mu_);
  // Opens chunk `index` into `plain`, reading its sealed record into `record`.
  bool open_chunk(std::uint32_t index, crypto::Bytes& record, crypto::Bytes& plain) const;

  const std::shared_ptr<const crypto::FileReader> file_;
  const crypto::ChunkFileHeader header_;
  const std::shared_ptr<const crypto::SecretBytes> key_;
  const std::uint32_t depth_;  // chunks asked for ahead of the one read; none for very large chunks

  Mutex mu_;
  std::condition_variable wanted_;        // a chunk asked for, or the end: wakes a worker
  std::condition_variable opened_;        // a chunk done: wakes the reader waiting for it
  bool awaited_ GUARDED_BY(mu_) = false;  // the reader waits for a chunk under way
  std::vector<std::unique_ptr<Slot>> slots_ GUARDED_BY(mu_);
  std::vector<crypto::Bytes> spare_ GUARDED_BY(mu_);  // buffers of chunks handed out, for reuse
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;  // started on the first ahead_of
};

}  // namespace quillmar::drive
