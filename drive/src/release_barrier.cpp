/*
 * Lets a caller wait until flushed files at or under a key have been released. Entries are kept by
 * id under the mutex of cond_: a flush adds one, the start of a store marks it, and the end of the
 * release removes it and wakes the waiters.
 */
#include "quillmar/drive/release_barrier.h"

#include <mutex>
#include <utility>

namespace quillmar::drive {
namespace {

// "\a" covers "\a" and "\a\b" but not "\ab", because a separator must follow the shared part.
bool covers(std::string_view outer, std::string_view key) {
  if (outer == "\\" || outer == key) return true;
  return key.size() > outer.size() && key.starts_with(outer) && key[outer.size()] == '\\';
}

}  // namespace

void ReleaseBarrier::flushed(std::uint64_t id, std::string key) {
  std::lock_guard l(cond_.mutex());
  auto& p = pending_[id];
  // Once storing has begun, a later flush must not change the key that waiters compare with.
  if (!p.storing) p.key = std::move(key);
}

void ReleaseBarrier::releasing(std::uint64_t id, std::string key, bool changes) {
  std::lock_guard l(cond_.mutex());
  if (!changes) {
    pending_.erase(id);
  } else {
    pending_[id] = Pending{std::move(key), true};
  }
  cond_.notify_all();
}

void ReleaseBarrier::released(std::uint64_t id) {
  std::lock_guard l(cond_.mutex());
  pending_.erase(id);
  cond_.notify_all();
}

bool ReleaseBarrier::blocked(std::string_view key, bool storing_only) const {
  for (const auto& [id, p] : pending_) {
    if ((p.storing || !storing_only) && covers(key, p.key)) return true;
  }
  return false;
}

void ReleaseBarrier::wait(std::string_view key) {
  std::unique_lock l(cond_.mutex());
  if (!blocked(key, false)) return;
  // A flush that no release follows holds the caller only up to this deadline.
  const std::int64_t deadline = os::clock().mono_nanos() + kReleaseArrival;
  cond_.wait_until(l, deadline, [&] { return !blocked(key, false); });
  // A store that has begun is finite work: its end is always waited for.
  cond_.wait(l, [&] { return !blocked(key, true); });
}

}  // namespace quillmar::drive
