// One instance of a service per window store, made on first use.

import type { AppStore } from '../state/store';

export function perStore<T>(create: (store: AppStore) => T): (store: AppStore) => T {
  const made = new WeakMap<AppStore, T>();
  return (store) => {
    let s = made.get(store);
    if (s === undefined) {
      s = create(store);
      made.set(store, s);
    }
    return s;
  };
}
