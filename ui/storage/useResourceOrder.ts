// The custom order of one folder of the resource panel, loaded from the notebook whenever the
// scope (note and folder) changes; a load that finishes after the scope moved on is dropped.

import { useEffect, useRef, useState } from 'react';
import { loadCustomOrder } from './customOrders';

export interface ResourceOrder {
  order: string[];
  setOrder(order: string[]): void;
  /** Whether the shown order is the loaded one of this scope (so a change of it may be saved). */
  loaded: boolean;
  reload(): void;
}

/** `notebookPath` is null while the panel shows no note. */
export function useResourceOrder(notebookPath: string | null, scope: string): ResourceOrder {
  const [order, setOrder] = useState<string[]>([]);
  const [loadedScope, setLoadedScope] = useState<string | null>(null);
  const currentScope = useRef(scope);
  currentScope.current = scope;
  const reload = () => {
    if (notebookPath === null) return;
    const wanted = scope;
    setLoadedScope(null);
    void loadCustomOrder(notebookPath, wanted)
      .catch(() => [] as string[])
      .then((o) => {
        // An older load that finishes late is not shown.
        if (wanted !== currentScope.current) return;
        setOrder(o);
        setLoadedScope(wanted);
      });
  };
  // The scope names the note and folder; the order loads again only when it changes.
  useEffect(reload, [scope]); // eslint-disable-line react-hooks/exhaustive-deps
  return { order, setOrder, loaded: loadedScope === scope, reload };
}
