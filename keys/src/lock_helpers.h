#pragma once
// A poisoned key lock stops the operation: it is never answered as an ordinary result of
// the routine, so the exception carries "mutex poisoned: <type>" up to the command's guard,
// which answers it as the call's error (every call gets a reply).
// When several key locks are taken together, the ones already held when a later one turns
// out poisoned are released as on a normal exit before the stop is thrown: unwinding
// through their guards would mark them poisoned too, and one bad registry would spread to
// the others.
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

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

template <class A, class B>
std::pair<typename Poisonable<A>::Guard, typename Poisonable<B>::Guard> lock_both_or_throw(Poisonable<A>& a,
                                                                                           Poisonable<B>& b) {
  std::string poisoned;
  {
    auto ga = a.lock();
    if (!ga.ok()) {
      poisoned = ga.status().message();
    } else if (auto gb = b.lock(); !gb.ok()) {
      poisoned = gb.status().message();
    } else {
      return {std::move(ga).value(), std::move(gb).value()};
    }
  }
  throw PoisonedKeyLock(poisoned);
}

template <class A, class B, class C>
std::tuple<typename Poisonable<A>::Guard, typename Poisonable<B>::Guard, typename Poisonable<C>::Guard>
lock_all_or_throw(Poisonable<A>& a, Poisonable<B>& b, Poisonable<C>& c) {
  std::string poisoned;
  {
    auto ga = a.lock();
    if (!ga.ok()) {
      poisoned = ga.status().message();
    } else if (auto gb = b.lock(); !gb.ok()) {
      poisoned = gb.status().message();
    } else if (auto gc = c.lock(); !gc.ok()) {
      poisoned = gc.status().message();
    } else {
      return {std::move(ga).value(), std::move(gb).value(), std::move(gc).value()};
    }
  }
  throw PoisonedKeyLock(poisoned);
}

}  // namespace quillmar::keys
