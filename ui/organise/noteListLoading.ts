// The note list's loading: the full load for the views that need every note, the next page
// when the list's end comes into view, and a wait that lasts too long given up.

import { useEffect, type RefObject } from 'react';
import type { AppStore } from '../state/store';
import type { CustomOrder } from './customOrder';
import type { FullLoadState, ListNotebook, PagingServices } from '../storage/paging';

/** A full load that was called off (its state cleared, not failed) is started again. */
export function useFullLoadWhenNeeded(
  needsFull: boolean,
  nb: ListNotebook | null,
  isFullyLoaded: boolean,
  fullLoad: FullLoadState | null,
  paging: PagingServices,
): void {
  useEffect(() => {
    if (needsFull && nb && !isFullyLoaded && !fullLoad) void paging.promoteCurrentNotebookToFullLoad();
  }, [needsFull, nb, isFullyLoaded, fullLoad, paging]);
}

export function useNextPageSentinel(
  sentinelRef: RefObject<HTMLDivElement | null>,
  scrollRef: RefObject<HTMLDivElement | null>,
  loadingRef: RefObject<boolean>,
  store: AppStore,
  paging: PagingServices,
): void {
  useEffect(() => {
    const el = sentinelRef.current;
    if (!el || !scrollRef.current || loadingRef.current) return;
    const io = new IntersectionObserver(
      (items) => {
        const p = store.getState().notesPagination;
        if (items.some((i) => i.isIntersecting) && p && p.notebookId === store.getState().selectedNotebookId) void paging.loadMoreNotes();
      },
      { root: scrollRef.current, threshold: 0.1 },
    );
    io.observe(el);
    return () => io.disconnect();
  });
}

export interface LoadingGiveUpInput {
  loading: boolean;
  scope: string | null;
  sortMode: string;
  order: CustomOrder;
  store: AppStore;
  setSettingsScope(scope: string | null): void;
  bump(): void;
}

export function useLoadingGiveUp({ loading, scope, sortMode, order, store, setSettingsScope, bump }: LoadingGiveUpInput): void {
  useEffect(() => {
    if (!loading) return;
    // A loading state that lasts is given up, so the list never waits forever.
    const timer = setTimeout(() => {
      if (sortMode === 'custom' && scope) order.loadedScope = scope;
      setSettingsScope(scope);
      store.setState({ isLoadingNotes: false });
      bump();
    }, 8000);
    return () => clearTimeout(timer);
  }, [loading, scope, sortMode, order, store, setSettingsScope, bump]);
}
