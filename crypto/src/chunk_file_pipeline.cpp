#include "chunk_file_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmar::crypto::detail {

namespace {

// The cipher runs several times faster than a copy, so a few workers keep the writer busy;
// more would only take cores from the rest of the program.
constexpr unsigned kMaxWorkers = 3;
// Record buffers in flight at most (a reader may meet chunks of up to 64 MiB).
constexpr std::size_t kRingBytes = 8 * 1024 * 1024;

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
    for (Entry& e : entries_) e.slot.record = SecretBytes(record_size);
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

  Status drain() {
    for (std::uint32_t i = 0; i < count_; ++i) {
      Entry& e = entries_[i % entries_.size()];
      Status st;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return e.ready; });
        st = std::move(e.status);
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
};

}  // namespace

Status run_chunk_pipeline(ChunkStages& stages, std::uint32_t count, std::size_t record_size, ByteView key,
                          GcmCipher::Direction direction) {
  const unsigned workers = count < 2 ? 0 : worker_count(count);
  if (workers == 0) return run_inline(stages, count, record_size, key, direction);
  const std::size_t entries =
      std::min<std::size_t>({std::max<std::size_t>(2, kRingBytes / record_size), 2 * workers, count});
  Ring ring(stages, count, entries, record_size);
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
  if (threads.empty()) return run_inline(stages, count, record_size, key, direction);
  return ring.drain();
}

}  // namespace quillmar::crypto::detail
