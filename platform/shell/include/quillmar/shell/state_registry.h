#pragma once
// The managed state objects: one process-wide instance per type, registered at start-up
// in a fixed order, reached by every command that names the type. Every state type
// declares `static constexpr std::string_view kStateName`.
// Thread safety: registration happens before any command runs; lookups are read-only
// afterwards and safe from any thread. The objects carry their own locks.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace quillmar::shell {

class StateRegistry final {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    if (!inserted) std::abort();  // each type once
    order_.emplace_back(T::kStateName);
  }

  // The instance; aborts when the type was never registered (a start-up bug).
  template <class T>
  T& get() const {
    return *shared<T>();
  }
  template <class T>
  std::shared_ptr<T> shared() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) std::abort();
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  bool has() const {
    return states_.count(std::type_index(typeid(T))) != 0;
  }

  // Type names in registration order.
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

}  // namespace quillmar::shell
