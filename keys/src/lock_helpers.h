#pragma once
// Taking the key locks together. A poisoned key lock stops the operation with the lock's
// own "mutex poisoned: <type>" as its error result; nothing is thrown, so the routines are
// safe to call from a C callback (a GTK signal) as well as from a command. The guards
// already taken are released normally before the error is returned.
#include <tuple>
#include <utility>

#include "quillmar/platform/mutex.h"
#include "quillmar/records/result.h"

namespace quillmar::keys {

template <class T>
using KeyGuard = typename Poisonable<T>::Guard;

template <class A, class B>
Result<std::pair<KeyGuard<A>, KeyGuard<B>>> lock_both(Poisonable<A>& a, Poisonable<B>& b) {
  QM_ASSIGN_OR_RETURN(KeyGuard<A> ga, a.lock());
  QM_ASSIGN_OR_RETURN(KeyGuard<B> gb, b.lock());
  return std::pair<KeyGuard<A>, KeyGuard<B>>(std::move(ga), std::move(gb));
}

template <class A, class B, class C>
Result<std::tuple<KeyGuard<A>, KeyGuard<B>, KeyGuard<C>>> lock_all(Poisonable<A>& a, Poisonable<B>& b,
                                                                   Poisonable<C>& c) {
  QM_ASSIGN_OR_RETURN(KeyGuard<A> ga, a.lock());
  QM_ASSIGN_OR_RETURN(KeyGuard<B> gb, b.lock());
  QM_ASSIGN_OR_RETURN(KeyGuard<C> gc, c.lock());
  return std::tuple<KeyGuard<A>, KeyGuard<B>, KeyGuard<C>>(std::move(ga), std::move(gb), std::move(gc));
}

}  // namespace quillmar::keys
