#include "quillmar/resources/vault_read_ahead.h"

#include <algorithm>
#include <utility>

namespace quillmar::resources {

// Read and written under the store's mutex only.
struct VaultReadAhead::Entry {
  enum class State { kFilling, kReady, kFailed, kTaken, kDropped };
  RangeSource source;
  RangeFile file;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  crypto::SecretBytes key;
  State state = State::kFilling;
  crypto::Bytes bytes;
  std::chrono::steady_clock::time_point until;  // set when filled
};

VaultReadAhead::VaultReadAhead(std::size_t capacity, std::chrono::milliseconds keep)
    : capacity_(capacity), keep_(keep) {}

std::shared_ptr<VaultReadAhead::Entry> VaultReadAhead::begin(const RangeSource& source, std::uint64_t first,
                                                             std::uint64_t last, crypto::ByteView key,
                                                             const RangeFile& file) {
  MutexLock lock(mu_);
  // A taken or dropped entry holds no bytes: it only waits for its worker to let it go.
  std::size_t held = 0;
  std::shared_ptr<Entry> oldest_ready;
  for (const auto& e : entries_) {
    if (e->state == Entry::State::kTaken || e->state == Entry::State::kDropped) continue;
    if (e->source == source && e->first == first) return nullptr;
    ++held;
    if (e->state == Entry::State::kReady && (!oldest_ready || e->until < oldest_ready->until)) oldest_ready = e;
  }
  if (held >= capacity_) {
    // Full: the ranges opened longest ago and still not asked for (a reader that moved on
    // elsewhere) make way; ranges still being opened are left to finish.
    if (!oldest_ready) return nullptr;
    oldest_ready->state = Entry::State::kDropped;
    crypto::wipe(oldest_ready->bytes);
    changed_.notify_all();
  }
  auto entry = std::make_shared<Entry>();
  entry->source = source;
  entry->file = file;
  entry->first = first;
  entry->last = last;
  entry->key = crypto::SecretBytes(key);
  entries_.push_back(entry);
  return entry;
}

void VaultReadAhead::fill(const std::shared_ptr<Entry>& entry, std::optional<crypto::Bytes> bytes) {
  MutexLock lock(mu_);
  if (bytes) {
    entry->bytes = std::move(*bytes);
    entry->state = Entry::State::kReady;
  } else {
    entry->state = Entry::State::kFailed;
  }
  entry->until = std::chrono::steady_clock::now() + keep_;
  changed_.notify_all();
}

void VaultReadAhead::settle(const std::shared_ptr<Entry>& entry) {
  MutexLock lock(mu_);
  if (entry->state == Entry::State::kReady) {
    changed_.wait_until(lock.native(), entry->until, [&]() REQUIRES(mu_) {
      return entry->state == Entry::State::kTaken || entry->state == Entry::State::kDropped;
    });
  }
  // Taken, dropped, failed or left: either way it goes now, and any bytes still here with it.
  entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
  crypto::wipe(entry->bytes);
}

std::optional<crypto::Bytes> VaultReadAhead::take(const RangeSource& source, std::uint64_t first, std::uint64_t last,
                                                  crypto::ByteView key, std::chrono::milliseconds wait) {
  MutexLock lock(mu_);
  std::shared_ptr<Entry> found;
  for (const auto& e : entries_) {
    if (e->source == source && e->first == first && e->last == last &&
        (e->state == Entry::State::kFilling || e->state == Entry::State::kReady) &&
        crypto::constant_time_equal(e->key, key)) {
      found = e;
      break;
    }
  }
  if (!found) return std::nullopt;
  changed_.wait_for(lock.native(), wait, [&]() REQUIRES(mu_) { return found->state != Entry::State::kFilling; });
  if (found->state != Entry::State::kReady) return std::nullopt;
  found->state = Entry::State::kTaken;
  changed_.notify_all();
  return std::exchange(found->bytes, crypto::Bytes());
}

std::optional<RangeFile> VaultReadAhead::file_of(const RangeSource& source, crypto::ByteView key) {
  MutexLock lock(mu_);
  for (const auto& e : entries_) {
    if (e->source == source && crypto::constant_time_equal(e->key, key)) return e->file;
  }
  return std::nullopt;
}

std::size_t VaultReadAhead::size() {
  MutexLock lock(mu_);
  return entries_.size();
}

VaultReadAhead& vault_read_ahead() {
  // Never destroyed: a worker may still wait in `settle` while the program exits.
  static VaultReadAhead* store = new VaultReadAhead(4, std::chrono::milliseconds(1000));
  return *store;
}

}  // namespace quillmar::resources
