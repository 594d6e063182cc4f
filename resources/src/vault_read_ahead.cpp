#include "quillmar/resources/vault_read_ahead.h"

#include <algorithm>
#include <utility>

namespace quillmar::resources {

// Read and written under the store's mutex only.
struct VaultReadAhead::Entry {
  enum class State { kFilling, kReady, kFailed, kTaken };
  RangeSource source;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  crypto::SecretBytes key;
  State state = State::kFilling;
  crypto::Bytes bytes;
};

VaultReadAhead::VaultReadAhead(std::size_t capacity, std::chrono::milliseconds keep)
    : capacity_(capacity), keep_(keep) {}

std::shared_ptr<VaultReadAhead::Entry> VaultReadAhead::begin(const RangeSource& source, std::uint64_t first,
                                                             std::uint64_t last, crypto::ByteView key) {
  MutexLock lock(mu_);
  if (entries_.size() >= capacity_) return nullptr;
  for (const auto& e : entries_) {
    if (e->source == source && e->first == first) return nullptr;
  }
  auto entry = std::make_shared<Entry>();
  entry->source = source;
  entry->first = first;
  entry->last = last;
  entry->key = crypto::SecretBytes(key);
  entries_.push_back(entry);
  return entry;
}

void VaultReadAhead::finish(const std::shared_ptr<Entry>& entry, std::optional<crypto::Bytes> bytes) {
  MutexLock lock(mu_);
  if (bytes) {
    entry->bytes = std::move(*bytes);
    entry->state = Entry::State::kReady;
  } else {
    entry->state = Entry::State::kFailed;
  }
  changed_.notify_all();
  const auto until = std::chrono::steady_clock::now() + keep_;
  if (entry->state == Entry::State::kReady) {
    changed_.wait_until(lock.native(), until, [&]() REQUIRES(mu_) { return entry->state == Entry::State::kTaken; });
  }
  // Taken, failed or left: either way it goes now, and any bytes still here with it.
  entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
  crypto::wipe(entry->bytes);
}

std::optional<crypto::Bytes> VaultReadAhead::take(const RangeSource& source, std::uint64_t first, std::uint64_t last,
                                                  crypto::ByteView key, std::chrono::milliseconds wait) {
  MutexLock lock(mu_);
  std::shared_ptr<Entry> found;
  for (const auto& e : entries_) {
    if (e->source == source && e->first == first && e->last == last && e->state != Entry::State::kTaken &&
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

std::size_t VaultReadAhead::size() {
  MutexLock lock(mu_);
  return entries_.size();
}

VaultReadAhead& vault_read_ahead() {
  // Never destroyed: a worker may still wait in `finish` while the program exits.
  static VaultReadAhead* store = new VaultReadAhead(2, std::chrono::milliseconds(1000));
  return *store;
}

}  // namespace quillmar::resources
