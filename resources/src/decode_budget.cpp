#include "quillmar/resources/decode_budget.h"

#include <utility>

namespace quillmar::resources {

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void DecodeBudget::Lease::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back(bytes_);
}

DecodeBudget::Lease DecodeBudget::acquire(std::uint64_t bytes) {
  MutexLock l(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // Strict turns keep a large request from being passed for ever by smaller ones; one over
  // the whole budget waits until no lease is left.
  changed_.wait(l.native(), [&]() REQUIRES(mu_) {
    return serving_ == ticket && (holders_ == 0 || (in_use_ <= limit_ && bytes <= limit_ - in_use_));
  });
  in_use_ += bytes;
  ++holders_;
  ++serving_;
  l.unlock();
  changed_.notify_all();  // the next turn may fit as well
  return Lease(this, bytes);
}

std::uint64_t DecodeBudget::in_use() const {
  MutexLock l(mu_);
  return in_use_;
}

void DecodeBudget::give_back(std::uint64_t bytes) {
  {
    MutexLock l(mu_);
    in_use_ -= bytes;
    --holders_;
  }
  changed_.notify_all();
}

DecodeBudget& decode_budget() {
  // Never destroyed: a detached worker may still give its bytes back while the process ends.
  static DecodeBudget* budget = new DecodeBudget(kDecodeBudgetBytes);
  return *budget;
}

}  // namespace quillmar::resources
