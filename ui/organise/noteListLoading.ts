// The note list's loading: the notebook's paging state, the full load for the views that
// need every note, the next page when the list's end comes into view, and a wait that lasts
// too long given up.

import { useEffect, useRef, type RefObject } from 'react';
import { useAppStore, type AppStore } from '../state/store';
import type { CustomOrder } from './customOrder';
import { pagingServices, type FullLoadState, type ListNotebook, type PagingServices } from '../storage/paging';

/**
 * The paging of the list's notebook: whether it is loaded in full (started here when the view
 * `needsFull`), whether an unlock's first page is still on its way, and the sentinel that asks
 * for the next page. The list sets `loadingRef` each render: no page is asked for while it waits.
 */
export function useNoteListPaging(store: AppStore, notebookId: string | null, nb: ListNotebook | null, needsFull: boolean) {
  const pagination = useAppStore((s) => s.notesPagination);
  const isFullyLoaded = useAppStore((s) => (notebookId ? s.isFullyLoaded.get(notebookId) === true : false));
  const fullLoad = useAppStore((s) => (notebookId ? (s.fullLoadState[notebookId] ?? null) : null));
  // Between an unlock and its first page the notebook has no rows yet: that is loading, not empty.
  const unlockLoading = useAppStore((s) => (notebookId ? s.unlockReloadingNotebookIds[notebookId] === true : false));
  const paging = pagingServices(store);
  useFullLoadWhenNeeded(needsFull, nb, isFullyLoaded, fullLoad, paging);
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const sentinelRef = useRef<HTMLDivElement | null>(null);
  const loadingRef = useRef(true);
  useNextPageSentinel(sentinelRef, scrollRef, loadingRef, store, paging);
  return { pagination, isFullyLoaded, fullLoad, unlockLoading, paging, scrollRef, sentinelRef, loadingRef };
}

/** A full load that was called off (its state cleared, not failed) is started again. */
function useFullLoadWhenNeeded(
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

function useNextPageSentinel(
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
