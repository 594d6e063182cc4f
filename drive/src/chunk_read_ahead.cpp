#include "chunk_read_ahead.h"

#include <algorithm>
#include <system_error>

namespace quillmar::drive {
namespace {

// What is opened ahead: a few chunks of the usual 1 MiB, one of up to 4 MiB, none of a
// larger size (such a file is read as before).
constexpr std::uint64_t kAheadBytes = 4ULL * 1024 * 1024;
constexpr std::uint32_t kMaxDepth = 4;
constexpr std::size_t kWorkers = 2;

crypto::ChunkFileHeader copy_of(const crypto::ChunkFileHeader& h) {
  crypto::ChunkFileHeader out;
  out.version = h.version;
  out.chunk_size = h.chunk_size;
  out.chunk_count = h.chunk_count;
  out.plain_size = h.plain_size;
  out.data_offset = h.data_offset;
  out.raw_header = h.raw_header;
  out.file_key = crypto::SecretBytes(h.file_key.view());
  out.mime = h.mime;
  out.original_name = h.original_name;
  return out;
}

// The shared file read by position, so that workers and the handle's own reads (which
// move the file's position) never disturb each other. Only what a chunk's read needs.
class PositionalReader final : public crypto::SeekableReader {
 public:
  explicit PositionalReader(const crypto::FileReader& file) : file_(file) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
    if (Status st = file_.read_exact_at(pos_, buf, n); !st.ok()) return st;
    pos_ += n;
    return n;
  }
  Status seek(std::uint64_t position) override {
    pos_ = position;
    return Status::Ok();
  }
  // The file's length moves the shared position: not offered.
  Result<std::uint64_t> size() override { return Status::Error("length not offered"); }
  Status read_exact_at(std::uint64_t position, std::uint8_t* buf, std::size_t n) const override {
    return file_.read_exact_at(position, buf, n);
  }

 private:
  const crypto::FileReader& file_;
  std::uint64_t pos_ = 0;
};

}  // namespace

ChunkReadAhead::ChunkReadAhead(std::shared_ptr<const crypto::FileReader> file, const crypto::ChunkFileHeader& header,
                               std::shared_ptr<const crypto::SecretBytes> key)
    : file_(std::move(file)),
      header_(copy_of(header)),
      key_(std::move(key)),
      depth_(static_cast<std::uint32_t>(
          std::min<std::uint64_t>(kAheadBytes / std::max<std::uint32_t>(header.chunk_size, 1), kMaxDepth))) {}

ChunkReadAhead::~ChunkReadAhead() {
  {
    MutexLock l(mu_);
    stopping_ = true;
  }
  wanted_.notify_all();
  for (std::thread& t : workers_) t.join();
  for (auto& slot : slots_) crypto::wipe(slot->plain);
  for (auto& buf : spare_) crypto::wipe(buf);
}

void ChunkReadAhead::keep_spare(crypto::Bytes buf) {
  if (buf.empty()) return;
  if (spare_.size() < depth_) {
    spare_.push_back(std::move(buf));
  } else {
    crypto::wipe(buf);
  }
}

bool ChunkReadAhead::take(std::uint32_t index, crypto::Bytes& plain) {
  MutexLock l(mu_);
  auto it = std::find_if(slots_.begin(), slots_.end(),
                         [&](const std::unique_ptr<Slot>& s) { return s->index == index && !s->dropped; });
  if (it == slots_.end()) return false;
  Slot& slot = **it;
  // Not begun yet: the caller is as quick.
  if (slot.state == State::kWanted) {
    slots_.erase(it);
    return false;
  }
  awaited_ = true;
  opened_.wait(l.native(), [&]() REQUIRES(mu_) { return slot.state != State::kBusy; });
  awaited_ = false;
  const bool ready = slot.state == State::kReady;
  if (ready) std::swap(plain, slot.plain);
  keep_spare(std::move(slot.plain));
  // The iterator may have moved while the workers changed the list.
  std::erase_if(slots_, [&](const std::unique_ptr<Slot>& s) { return s.get() == &slot; });
  return ready;
}

bool ChunkReadAhead::ahead_of(std::uint32_t index) {
  if (depth_ == 0) return false;
  if (workers_.empty()) {
    // Without a thread of its own the handle reads as it did before: a refusal to start
    // one never fails the read.
    try {
      for (std::size_t i = 0; i < std::min<std::size_t>(kWorkers, depth_); ++i) {
        workers_.emplace_back([this] { work(); });
      }
    } catch (const std::system_error&) {
    }
    if (workers_.empty()) return false;
  }
  std::size_t added = 0;
  {
    MutexLock l(mu_);
    std::erase_if(slots_, [&](const std::unique_ptr<Slot>& s) REQUIRES(mu_) {
      if (s->index > index) return false;
      if (s->state == State::kBusy) {
        s->dropped = true;
        return false;
      }
      keep_spare(std::move(s->plain));
      return true;
    });
    const std::uint64_t last = std::min<std::uint64_t>(std::uint64_t{index} + depth_, header_.chunk_count - 1ULL);
    for (std::uint64_t i = std::uint64_t{index} + 1; i <= last; ++i) {
      const bool asked = std::any_of(slots_.begin(), slots_.end(),
                                     [&](const std::unique_ptr<Slot>& s) { return s->index == i && !s->dropped; });
      if (asked) continue;
      auto slot = std::make_unique<Slot>();
      slot->index = static_cast<std::uint32_t>(i);
      slots_.push_back(std::move(slot));
      ++added;
    }
  }
  // One worker for each chunk asked for: a worker woken for nothing costs a switch.
  for (std::size_t i = 0; i < added; ++i) wanted_.notify_one();
  return true;
}

bool ChunkReadAhead::open_chunk(std::uint32_t index, crypto::Bytes& record, crypto::Bytes& plain) const {
  PositionalReader reader(*file_);
  return crypto::read_decrypt_chunk_into(reader, header_, key_->view(), index, record, plain).ok();
}

void ChunkReadAhead::work() {
  crypto::Bytes record;  // the sealed record, its buffer kept from chunk to chunk
  MutexLock l(mu_);
  for (;;) {
    Slot* next = nullptr;
    wanted_.wait(l.native(), [&]() REQUIRES(mu_) {
      next = nullptr;
      if (stopping_) return true;
      // The nearest chunk first: it is the one the reader wants soonest.
      for (auto& s : slots_) {
        if (s->state == State::kWanted && (next == nullptr || s->index < next->index)) next = s.get();
      }
      return next != nullptr;
    });
    if (stopping_) return;
    next->state = State::kBusy;
    crypto::Bytes plain = std::move(next->plain);
    if (plain.empty() && !spare_.empty()) {
      plain = std::move(spare_.back());
      spare_.pop_back();
    }
    const std::uint32_t index = next->index;
    l.unlock();
    const bool opened = open_chunk(index, record, plain);
    l.lock();
    next->plain = std::move(plain);
    next->state = opened ? State::kReady : State::kFailed;
    if (next->dropped) {
      keep_spare(std::move(next->plain));
      std::erase_if(slots_, [&](const std::unique_ptr<Slot>& s) { return s.get() == next; });
    }
    if (awaited_) opened_.notify_all();
  }
}

}  // namespace quillmar::drive
