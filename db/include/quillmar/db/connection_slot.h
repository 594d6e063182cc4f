#pragma once
// ConnectionSlot: a shared, mutex-guarded optional connection of a notebook. Holders share
// it by std::shared_ptr; the connection closes when it is taken out of the slot or when the
// last reference goes. An empty slot means "closed". A holder that leaves by an exception
// while holding the lock poisons the slot for good.
// Thread safety: lock()/try_lock() from any thread; the guard gives exclusive use.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "quillmar/db/connection.h"

namespace quillmar::db {

class ConnectionSlot final {
 public:
  class Guard final {
   public:
    Guard(Guard&& o) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) slot_->poisoned_ = true;
    }
    // Empty when the slot was closed.
    std::optional<Connection>& connection() { return slot_->conn_; }
    bool poisoned() const { return slot_->poisoned_; }
    // Takes the connection out; the slot stays empty.
    std::optional<Connection> take() { return std::exchange(slot_->conn_, std::nullopt); }

   private:
    friend class ConnectionSlot;
    Guard(ConnectionSlot* s, std::unique_lock<std::mutex> l)
        : slot_(s), lock_(std::move(l)), exceptions_(std::uncaught_exceptions()) {}
    ConnectionSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  ConnectionSlot() = default;
  explicit ConnectionSlot(Connection c) : conn_(std::move(c)) {}
  static std::shared_ptr<ConnectionSlot> make(Connection c) { return std::make_shared<ConnectionSlot>(std::move(c)); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // Waits for the slot; the guard reports poisoned() when a holder failed inside.
  Guard lock() { return Guard(this, std::unique_lock(mu_)); }
  // None when another holder has it.
  std::optional<Guard> try_lock() {
    std::unique_lock l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }
  void poison() {
    std::lock_guard l(mu_);
    poisoned_ = true;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  std::optional<Connection> conn_;
};

using SlotRef = std::shared_ptr<ConnectionSlot>;

}  // namespace quillmar::db
