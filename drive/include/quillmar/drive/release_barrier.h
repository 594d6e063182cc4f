#pragma once
// ReleaseBarrier: close(2) returns once the kernel's flush is answered, while the release
// that stores the handle's changes comes later and may be overtaken by the program's next
// request. Handles with unstored changes are noted at flush; a name operation on a path
// then waits until their releases have stored what they hold: at most `kReleaseArrival`
// for a release that has not begun (a descriptor duplicated before the close may keep the
// handle open), and to its end for one whose store is under way.
// Thread safety: all methods from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quillmar/platform/clock.h"

namespace quillmar::drive {

inline constexpr std::int64_t kReleaseArrival = 2'000'000'000;  // nanoseconds of the process clock

class ReleaseBarrier final {
 public:
  ReleaseBarrier() = default;
  ReleaseBarrier(const ReleaseBarrier&) = delete;
  ReleaseBarrier& operator=(const ReleaseBarrier&) = delete;

  // Handle `id` was flushed holding changes for the file key `key`.
  void flushed(std::uint64_t id, std::string key);
  // Handle `id` begins its release (its store), under `key`; `changes` says whether it
  // holds anything to store. Every begun release is ended by `released`.
  void releasing(std::uint64_t id, std::string key, bool changes);
  void released(std::uint64_t id);
  // Waits while a noted handle's key is `key` or lies below it ("\" covers every key).
  void wait(std::string_view key);

 private:
  struct Pending {
    std::string key;
    bool storing = false;
  };
  bool blocked(std::string_view key, bool storing_only) const;

  os::TimedCondition cond_;
  std::unordered_map<std::uint64_t, Pending> pending_;  // guarded by cond_.mutex()
};

}  // namespace quillmar::drive
