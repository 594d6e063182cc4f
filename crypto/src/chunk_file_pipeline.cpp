#include "chunk_file_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "quillmar/crypto/chunk_file.h"

namespace quillmar::crypto::detail {

namespace {

// The cipher runs several times faster than a copy, so a few workers keep the writer busy
// (the caller runs records too when it would otherwise wait); more would only take cores
// from the rest of the program.
constexpr unsigned kMaxWorkers = 2;
// Record buffers in flight at most (a reader may meet chunks of up to 64 MiB).
constexpr std::size_t kRingBytes = 8 * 1024 * 1024;

// Record buffers of the writer's size left by finished runs, wiped, for the next runs: a
// run over a file of a few chunks would otherwise take fresh pages for its whole ring and
// give them back at its end, which on a busy machine costs more than the records' cipher.
// At most kKeptBuffers are kept for the whole process.
constexpr std::size_t kKeptRecordSize = kWriterChunkSize + kRecordOverhead;
constexpr std::size_t kKeptBuffers = 8;

class KeptBuffers final {
 public:
  SecretBytes take(std::size_t size) {
    if (size == kKeptRecordSize) {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        SecretBytes b = std::move(kept_.back());
        kept_.pop_back();
        return b;
      }
    }
    return SecretBytes(size);
  }
  void give_back(SecretBytes& b) {
    if (b.size() != kKeptRecordSize) return;
    wipe(b.data(), b.size());
    std::lock_guard lock(mu_);
    if (kept_.size() < kKeptBuffers) kept_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<SecretBytes> kept_;
};

KeptBuffers& kept_buffers() {
  static KeptBuffers* kept = new KeptBuffers();  // never destroyed: workers may outlive statics
  return *kept;
}

unsigned worker_count(std::uint32_t count) {
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  return std::min<unsigned>({kMaxWorkers, cores - 1, count});
}

Status run_inline(ChunkStages& stages, std::uint32_t count, std::size_t record_size, ByteView key,
                  GcmCipher::Direction direction) {
  ChunkSlot slot{SecretBytes(record_size)};
  GcmCipher cipher(key, direction);
  for (std::uint32_t i = 0; i < count; ++i) {
    QM_TRY(stages.load(i, slot));
    QM_TRY(stages.apply(i, slot, cipher));
    QM_TRY(stages.store(i, slot));
  }
  return Status::Ok();
}

// Index i lives in entry i % size. Workers claim indices in order under load_mu_ (so the
// source is read sequentially), load, then apply outside it; the caller drains in order.
// An entry is reused for index i + size only after the caller has stored index i.
class Ring final {
 public:
  Ring(ChunkStages& stages, std::uint32_t count, std::size_t entries, std::size_t record_size)
      : stages_(stages), count_(count), entries_(entries) {
    for (Entry& e : entries_) e.slot.record = kept_buffers().take(record_size);
  }
  ~Ring() {
    for (Entry& e : entries_) kept_buffers().give_back(e.slot.record);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  void work(GcmCipher& cipher) {
    for (;;) {
      std::unique_lock load_lock(load_mu_);
      std::uint32_t index = 0;
      {
        std::unique_lock lock(mu_);
        slot_free_.wait(lock, [&] { return stop_ || next_load_ == count_ || next_load_ < stored_ + entries_.size(); });
        if (stop_ || next_load_ == count_) return;
        index = next_load_++;
      }
      Entry& e = entries_[index % entries_.size()];
      Status st = stages_.load(index, e.slot);
      if (!st.ok()) {
        // Nothing after a failed load is read: the caller stops at this index.
        std::lock_guard lock(mu_);
        next_load_ = count_;
        publish(e, std::move(st));
        slot_free_.notify_all();
        return;
      }
      load_lock.unlock();
      st = stages_.apply(index, e.slot, cipher);
      std::lock_guard lock(mu_);
      publish(e, std::move(st));
    }
  }

  // Loads record 0 on the caller before any worker starts (a new thread takes longer to
  // run than a record takes to read); drain runs it then.
  void load_first() {
    std::lock_guard load_lock(load_mu_);
    std::lock_guard lock(mu_);
    next_load_ = 1;
    Status st = stages_.load(0, entries_[0].slot);
    if (st.ok()) {
      first_loaded_ = true;
    } else {
      next_load_ = count_;  // nothing after a failed load is read
      publish(entries_[0], std::move(st));
    }
  }

  // Stores the records in order. When the next record is not yet claimed by a worker (at
  // the start, or while every worker is busy) and no worker is loading, the caller loads and
  // runs it itself with a cipher of its own rather than sleep until a worker wakes; without
  // any worker it runs them all.
  Status drain(ByteView key, GcmCipher::Direction direction) {
    std::optional<GcmCipher> own;
    for (std::uint32_t i = 0; i < count_; ++i) {
      Entry& e = entries_[i % entries_.size()];
      Status st;
      if (i == 0 && first_loaded_) {
        own.emplace(key, direction);
        st = stages_.apply(0, e.slot, *own);
      } else {
        std::unique_lock lock(mu_);
        bool mine = false;
        if (!e.ready && !stop_ && next_load_ == i) {
          // Never waited for under mu_: a worker holds load_mu_ while it waits on mu_'s
          // conditions. When it is busy, a worker is about to claim this index itself.
          std::unique_lock load_lock(load_mu_, std::try_to_lock);
          if (load_lock.owns_lock()) {
            mine = true;
            ++next_load_;
            lock.unlock();
            st = stages_.load(i, e.slot);
            if (!st.ok()) {
              lock.lock();
              next_load_ = count_;  // nothing after a failed load is read
              slot_free_.notify_all();
              lock.unlock();
            }
            load_lock.unlock();
            if (st.ok()) {
              if (!own) own.emplace(key, direction);
              st = stages_.apply(i, e.slot, *own);
            }
          }
        }
        if (!mine) {
          ready_.wait(lock, [&] { return e.ready; });
          st = std::move(e.status);
        }
      }
      if (st.ok()) st = stages_.store(i, e.slot);
      if (!st.ok()) return st;
      {
        std::lock_guard lock(mu_);
        e.ready = false;
        e.status = Status::Ok();
        ++stored_;
      }
      slot_free_.notify_all();
    }
    return Status::Ok();
  }

  void stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    slot_free_.notify_all();
  }

 private:
  struct Entry {
    ChunkSlot slot;
    Status status;       // guarded by mu_
    bool ready = false;  // guarded by mu_
  };

  // Requires mu_.
  void publish(Entry& e, Status st) {
    e.status = std::move(st);
    e.ready = true;
    ready_.notify_all();
  }

  ChunkStages& stages_;
  const std::uint32_t count_;
  std::mutex load_mu_;  // held while claiming and loading one index
  std::mutex mu_;
  std::condition_variable slot_free_;  // an entry was freed, or stop
  std::condition_variable ready_;      // an entry was published
  std::vector<Entry> entries_;
  std::uint32_t next_load_ = 0;  // guarded by mu_
  std::uint64_t stored_ = 0;     // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  bool first_loaded_ = false;    // record 0 is the caller's to run; set before any worker starts
};

}  // namespace

Status run_chunk_pipeline(ChunkStages& stages, std::uint32_t count, std::size_t record_size, ByteView key,
                          GcmCipher::Direction direction) {
  const unsigned workers = count < 2 ? 0 : worker_count(count);
  if (workers == 0) return run_inline(stages, count, record_size, key, direction);
  const std::size_t entries =
      std::min<std::size_t>({std::max<std::size_t>(2, kRingBytes / record_size), 2 * workers, count});
  Ring ring(stages, count, entries, record_size);
  ring.load_first();
  std::vector<std::jthread> threads;
  // Declared after the threads, so it runs first: no worker is left waiting at the join.
  struct StopOnExit {
    Ring& ring;
    ~StopOnExit() { ring.stop(); }
  } stop_on_exit{ring};
  for (unsigned w = 0; w < workers; ++w) {
    try {
      threads.emplace_back([&ring, key, direction] {
        GcmCipher cipher(key, direction);
        ring.work(cipher);
      });
    } catch (const std::system_error&) {
      break;  // a loaded machine refused a thread: go on with those started
    }
  }
  // Without any worker the caller runs every record itself.
  return ring.drain(key, direction);
}

}  // namespace quillmar::crypto::detail
