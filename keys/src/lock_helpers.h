#pragma once
// A poisoned key lock stops the operation: it is never answered as an ordinary error,
// so the exception carries "mutex poisoned: <type>" up to the dispatcher's guard.
#include <stdexcept>

#include "quillmar/platform/mutex.h"

namespace quillmar::keys {

template <class T>
typename Poisonable<T>::Guard lock_or_throw(Poisonable<T>& p) {
  auto g = p.lock();
  if (!g.ok()) throw std::runtime_error(g.status().message());
  return std::move(g).value();
}

}  // namespace quillmar::keys
