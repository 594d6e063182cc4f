#pragma once
// The streaming engine of the chunk file readers and writers: records are independent, so
// a few worker threads load them in order from the source and run the cipher on them side
// by side while the calling thread stores the finished records in order (and takes a
// record itself while the one it needs next is not ready and some record is unclaimed).
// The worker threads are helpers kept by the process from run to run, a few in all.
// The answer is the one a single loop of load, cipher, store over the indices would give:
// the first failure in that order, and nothing stored after it.
// Memory is a fixed ring of record buffers, whatever the file size; a few buffers of the
// writer's record size are kept, wiped, for the next run.
// Thread safety: run_chunk_pipeline blocks its caller; the stages are called as stated.

#include <cstdint>

#include "aes_gcm.h"
#include "quillmar/crypto/secret_bytes.h"
#include "quillmar/records/result.h"

namespace quillmar::crypto::detail {

// One record in flight: `record` holds the 12-byte nonce, the chunk and the 16-byte tag;
// the cipher works in place on the chunk. `length` is the chunk's byte count.
struct ChunkSlot {
  SecretBytes record;
  std::size_t length = 0;
};

class ChunkStages {
 public:
  virtual ~ChunkStages() = default;
  // Fills slot for `index` from the source. Called in index order, one call at a time.
  // A failure ends the loading.
  virtual Status load(std::uint32_t index, ChunkSlot& slot) = 0;
  // Seals or opens the loaded slot with the caller's cipher (one per thread). Called from
  // any worker, several indices at once.
  virtual Status apply(std::uint32_t index, ChunkSlot& slot, GcmCipher& cipher) = 0;
  // Hands the finished slot on. Called on the calling thread in index order.
  virtual Status store(std::uint32_t index, ChunkSlot& slot) = 0;
  // False when no slot holds a secret once its stages have returned (a stage that fails
  // wipes what it leaves): the record buffers are then kept for the next run without being
  // wiped first.
  virtual bool slots_hold_secrets() const { return true; }
};

// A record buffer of `size` bytes, taken from the kept ones when it has the writer's record
// size and handed back, wiped, at its end: a file of one chunk, or a probe past a source's
// end, then costs no fresh pages.
class KeptRecord {
 public:
  explicit KeptRecord(std::size_t size);
  ~KeptRecord();
  KeptRecord(const KeptRecord&) = delete;
  KeptRecord& operator=(const KeptRecord&) = delete;
  SecretBytes& bytes() { return bytes_; }

 private:
  SecretBytes bytes_;
};

// Runs indices 0..count-1 through the stages with record buffers of `record_size` bytes
// and a cipher per thread under `key` in `direction`. Returns the first failure in index
// order (load, then apply, then store of each index) or Ok.
Status run_chunk_pipeline(ChunkStages& stages, std::uint32_t count, std::size_t record_size, ByteView key,
                          GcmCipher::Direction direction);

}  // namespace quillmar::crypto::detail
