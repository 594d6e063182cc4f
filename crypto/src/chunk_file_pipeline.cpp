#include "chunk_file_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "quillmar/crypto/chunk_file.h"
#include "quillmar/records/annotated_mutex.h"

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
      MutexLock lock(mu_);
      if (!kept_.empty()) {
        SecretBytes b = std::move(kept_.back());
        kept_.pop_back();
        return b;
      }
    }
    return SecretBytes(size);
  }
  // `b` is wiped first unless `holds_secret` is false.
  void give_back(SecretBytes& b, bool holds_secret) {
    if (b.size() != kKeptRecordSize) return;
    if (holds_secret) wipe(b.data(), b.size());
    MutexLock lock(mu_);
    if (kept_.size() < kKeptBuffers) kept_.push_back(std::move(b));
  }

 private:
  Mutex mu_;
  std::vector<SecretBytes> kept_ GUARDED_BY(mu_);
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
  ChunkSlot slot;
  // The slot's buffer goes back to the kept ones on every way out, wiped as the stages ask.
  struct GiveBack {
    ChunkStages& stages;
    SecretBytes& record;
    ~GiveBack() { kept_buffers().give_back(record, stages.slots_hold_secrets()); }
  } give_back{stages, slot.record};
  slot.record = kept_buffers().take(record_size);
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
    const bool secret = stages_.slots_hold_secrets();
    for (Entry& e : entries_) kept_buffers().give_back(e.slot.record, secret);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  void work(GcmCipher& cipher) {
    for (;;) {
      std::unique_lock load_lock(load_mu_);
      std::uint32_t index = 0;
      {
        MutexLock lock(mu_);
        slot_free_.wait(lock.native(), [&]() REQUIRES(mu_) {
          return stop_ || next_load_ == count_ || next_load_ < stored_ + entries_.size();
        });
        if (stop_ || next_load_ == count_) return;
        index = next_load_++;
      }
      Entry& e = entries_[index % entries_.size()];
      Status st = stages_.load(index, e.slot);
      if (!st.ok()) {
        // Nothing after a failed load is read: the caller stops at this index.
        MutexLock lock(mu_);
        next_load_ = count_;
        publish(e, std::move(st));
        slot_free_.notify_all();
        return;
      }
      load_lock.unlock();
      st = stages_.apply(index, e.slot, cipher);
      MutexLock lock(mu_);
      publish(e, std::move(st));
    }
  }

  // Loads record 0 on the caller before any worker starts (a new thread takes longer to
  // run than a record takes to read); drain runs it then.
  void load_first() {
    std::lock_guard load_lock(load_mu_);
    MutexLock lock(mu_);
    next_load_ = 1;
    Status st = stages_.load(0, entries_[0].slot);
    if (st.ok()) {
      first_loaded_ = true;
    } else {
      next_load_ = count_;  // nothing after a failed load is read
      publish(entries_[0], std::move(st));
    }
  }

  // Stores the records in order. While the next record is not ready and some record is
  // not yet claimed by a worker (at the start, or while every worker is busy) and no worker
  // is loading, the caller claims the first such record, loads and runs it itself with a
  // cipher of its own rather than sleep until a worker wakes; without any worker it runs
  // them all.
  Status drain(ByteView key, GcmCipher::Direction direction) {
    std::optional<GcmCipher> own;
    for (std::uint32_t i = 0; i < count_; ++i) {
      Entry& e = entries_[i % entries_.size()];
      Status st;
      if (i == 0 && first_loaded_) {
        own.emplace(key, direction);
        st = stages_.apply(0, e.slot, *own);
      } else {
        MutexLock lock(mu_);
        bool mine = false;
        while (!e.ready && !mine && !stop_ && next_load_ < count_ && next_load_ < stored_ + entries_.size()) {
          // Never waited for under mu_: a worker holds load_mu_ while it waits on mu_'s
          // conditions. When it is busy, a worker is about to claim that index itself.
          std::unique_lock load_lock(load_mu_, std::try_to_lock);
          if (!load_lock.owns_lock()) break;
          const std::uint32_t j = next_load_++;
          Entry& claimed = entries_[j % entries_.size()];
          lock.unlock();
          Status got = stages_.load(j, claimed.slot);
          if (!got.ok()) {
            lock.lock();
            next_load_ = count_;  // nothing after a failed load is read
            slot_free_.notify_all();
            lock.unlock();
          }
          load_lock.unlock();
          if (got.ok()) {
            if (!own) own.emplace(key, direction);
            got = stages_.apply(j, claimed.slot, *own);
          }
          lock.lock();
          if (j == i) {
            mine = true;
            st = std::move(got);
          } else {
            publish(claimed, std::move(got));
          }
        }
        if (!mine) {
          ready_.wait(lock.native(), [&] { return e.ready; });
          st = std::move(e.status);
        }
      }
      if (st.ok()) st = stages_.store(i, e.slot);
      if (!st.ok()) return st;
      {
        MutexLock lock(mu_);
        e.ready = false;
        e.status = Status::Ok();
        ++stored_;
      }
      slot_free_.notify_all();
    }
    return Status::Ok();
  }

  void stop() {
    MutexLock lock(mu_);
    stop_ = true;
    slot_free_.notify_all();
  }

 private:
  struct Entry {
    ChunkSlot slot;
    Status status;       // guarded by mu_
    bool ready = false;  // guarded by mu_
  };

  void publish(Entry& e, Status st) REQUIRES(mu_) {
    e.status = std::move(st);
    e.ready = true;
    ready_.notify_all();
  }

  ChunkStages& stages_;
  const std::uint32_t count_;
  // Held while claiming and loading one index; it guards no member, and drain tries it
  // (std::try_to_lock), which the annotated lock does not offer.
  std::mutex load_mu_;
  Mutex mu_;
  std::condition_variable slot_free_;  // an entry was freed, or stop
  std::condition_variable ready_;      // an entry was published
  std::vector<Entry> entries_;
  std::uint32_t next_load_ GUARDED_BY(mu_) = 0;
  std::uint64_t stored_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  bool first_loaded_ = false;  // record 0 is the caller's to run; set before any worker starts
};

// Helper threads shared by every run: started as the first runs ask for them, then kept,
// asleep, for the next runs, so that a run over a file of a few records does not pay for
// starting and ending threads each time (with two files rewritten side by side, that cost
// came back with every file). A run asks for its workers by posting a Crew; a helper that
// is free takes one of its places, runs the ring's work with a cipher of its own and gives
// the place back. A run that ends withdraws the places no helper has taken and waits for
// the helpers still working on its ring. At most kMaxHelpers threads exist: when every
// one is busy (more runs side by side than they serve), a run's places wait and its
// caller runs the records itself.
constexpr unsigned kMaxHelpers = 2 * kMaxWorkers;

struct Crew {
  Ring* ring = nullptr;
  ByteView key;
  GcmCipher::Direction direction = GcmCipher::Direction::kSeal;
  unsigned waiting = 0;  // places not yet taken; guarded by the helpers' mutex
  unsigned working = 0;  // places taken and not yet given back; guarded by the helpers' mutex
};

class Helpers final {
 public:
  void post(Crew& crew, unsigned places) {
    MutexLock lock(mu_);
    crew.waiting = places;
    for (unsigned p = 0; p < places; ++p) queue_.push_back(&crew);
    // A thread for each place no sleeping helper can take, up to the limit.
    while (idle_ < queue_.size() && threads_ < max_threads()) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // a loaded machine refused a thread: the caller runs the records itself
      }
      ++threads_;
      ++idle_;  // counted as free from the start, so that one post starts no more than it needs
    }
    for (unsigned p = 0; p < places; ++p) has_work_.notify_one();
  }

  // After the ring has stopped: no helper takes a place of the crew any more, and none
  // works on its ring once this returns.
  void withdraw(Crew& crew) {
    MutexLock lock(mu_);
    if (crew.waiting > 0) {
      std::erase(queue_, &crew);
      crew.waiting = 0;
    }
    crew_done_.wait(lock.native(), [&] { return crew.working == 0; });
  }

 private:
  static unsigned max_threads() {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    return std::min(kMaxHelpers, cores - 1);
  }

  void serve() {
    MutexLock lock(mu_);
    for (;;) {
      has_work_.wait(lock.native(), [&]() REQUIRES(mu_) { return !queue_.empty(); });
      Crew& crew = *queue_.front();
      queue_.pop_front();
      --crew.waiting;
      ++crew.working;
      --idle_;
      lock.unlock();
      {
        GcmCipher cipher(crew.key, crew.direction);
        crew.ring->work(cipher);
      }
      lock.lock();
      ++idle_;
      if (--crew.working == 0) crew_done_.notify_all();
    }
  }

  Mutex mu_;
  std::condition_variable has_work_;         // a place was posted
  std::condition_variable crew_done_;        // a crew's last working place was given back
  std::deque<Crew*> queue_ GUARDED_BY(mu_);  // one entry per place not yet taken
  unsigned threads_ GUARDED_BY(mu_) = 0;
  unsigned idle_ GUARDED_BY(mu_) = 0;  // helpers not working on a place (asleep, or about to take one)
};

Helpers& helpers() {
  static Helpers* h = new Helpers();  // never destroyed: the helpers sleep on it until the process ends
  return *h;
}

}  // namespace

KeptRecord::KeptRecord(std::size_t size) : bytes_(kept_buffers().take(size)) {}
KeptRecord::~KeptRecord() { kept_buffers().give_back(bytes_, true); }

Status run_chunk_pipeline(ChunkStages& stages, std::uint32_t count, std::size_t record_size, ByteView key,
                          GcmCipher::Direction direction) {
  const unsigned workers = count < 2 ? 0 : worker_count(count);
  if (workers == 0) return run_inline(stages, count, record_size, key, direction);
  const std::size_t entries =
      std::min<std::size_t>({std::max<std::size_t>(2, kRingBytes / record_size), 2 * workers, count});
  Ring ring(stages, count, entries, record_size);
  ring.load_first();
  // Declared after the ring, so it ends first: the ring stops, and no helper is left on it.
  struct CrewOnExit {
    Crew crew;
    ~CrewOnExit() {
      crew.ring->stop();
      helpers().withdraw(crew);
    }
  } on_exit{Crew{&ring, key, direction}};
  helpers().post(on_exit.crew, workers);
  // Without any worker the caller runs every record itself.
  return ring.drain(key, direction);
}

}  // namespace quillmar::crypto::detail
