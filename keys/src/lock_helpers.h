#pragma once
// A poisoned key lock stops the operation: it is never answered as an ordinary result of
// the routine, so the exception carries "mutex poisoned: <type>" up to the command's guard,
// which answers it as the call's error (every call gets a reply).
#include <stdexcept>

#include "quillmar/platform/mutex.h"

namespace quillmar::keys {

struct PoisonedKeyLock : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
typename Poisonable<T>::Guard lock_or_throw(Poisonable<T>& p) {
  auto g = p.lock();
  if (!g.ok()) throw PoisonedKeyLock(g.status().message());
  return std::move(g).value();
}

}  // namespace quillmar::keys
