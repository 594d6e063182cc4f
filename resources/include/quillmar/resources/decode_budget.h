#pragma once
// DecodeBudget: the memory that decoded pictures may hold at once, shared by every caller in
// the process, so that many thumbnails decoded together cannot add up past it. A decoder
// asks for a picture's bytes (width x height x bytes per pixel, known from its header)
// before the picture's buffer exists, and holds them as long as the Lease lives. A request
// that does not fit waits, in the order the requests came, until enough is given back; a
// picture larger than the whole budget waits until nothing is held and then runs alone,
// so it neither fails nor waits for ever.
// Thread safety: all methods from any thread. acquire blocks its thread while it waits.
#include <condition_variable>
#include <cstdint>

#include "quillmar/records/annotated_mutex.h"

namespace quillmar::resources {

// The process's budget: two of the largest pictures a decoder takes (kMaxDecodedImageBytes).
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{1} << 30;

class DecodeBudget final {
 public:
  // Bytes held until the lease goes (or is moved from); an empty lease holds none.
  class Lease final {
   public:
    Lease() = default;
    ~Lease() { release(); }
    Lease(Lease&& other) noexcept : owner_(other.owner_), bytes_(other.bytes_) { other.owner_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::uint64_t bytes() const { return owner_ != nullptr ? bytes_ : 0; }

   private:
    friend class DecodeBudget;
    Lease(DecodeBudget* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    void release();
    DecodeBudget* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  explicit DecodeBudget(std::uint64_t limit) : limit_(limit) {}
  // Every lease must be gone first.
  ~DecodeBudget() = default;
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Waits for its turn and for room, then holds `bytes`.
  Lease acquire(std::uint64_t bytes);
  std::uint64_t limit() const { return limit_; }
  // The bytes the leases hold now.
  std::uint64_t in_use() const;

 private:
  void give_back(std::uint64_t bytes);
  const std::uint64_t limit_;
  mutable Mutex mu_;
  std::condition_variable changed_;
  std::uint64_t in_use_ GUARDED_BY(mu_) = 0;
  std::uint64_t holders_ GUARDED_BY(mu_) = 0;      // leases alive
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 0;  // the turn the next request gets
  std::uint64_t serving_ GUARDED_BY(mu_) = 0;      // the turn that may take its bytes next
};

// The budget every decoder of the process shares (kDecodeBudgetBytes).
DecodeBudget& decode_budget();

}  // namespace quillmar::resources
