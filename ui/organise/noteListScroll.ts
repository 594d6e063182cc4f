// Scrolling the open note into the middle of the note list on request: a row drawn already
// is centred; one beyond the drawn window is scrolled to by its line, then centred once
// drawn; one not loaded yet makes the notebook load in full.

import { useEffect, type RefObject } from 'react';
import type { NoteEntry } from '../state/noteEntry';
import type { PagingServices } from '../storage/paging';
import type { CustomOrder } from './customOrder';
import { isWindowed } from './windowing';

export interface ScrollToSelectedInput {
  /** Moves on with each request. */
  request: number | undefined;
  selectedNoteId: string | null;
  scrollRef: RefObject<HTMLDivElement | null>;
  rest: readonly NoteEntry[];
  columns: number;
  rowHeight: number;
  isFullyLoaded: boolean;
  sortMode: string;
  order: CustomOrder;
  scope: string | null;
  paging: PagingServices;
}

export function useScrollToSelected(p: ScrollToSelectedInput): void {
  useEffect(() => {
    const noteId = p.selectedNoteId;
    if (!p.request || !noteId) return;
    const sc = p.scrollRef.current;
    if (!sc) return;
    const row = sc.querySelector<HTMLElement>(`[data-note-id="${CSS.escape(noteId)}"]`);
    const center = (el: HTMLElement) => {
      const r = el.getBoundingClientRect();
      const s = sc.getBoundingClientRect();
      if (r.top < s.top || r.bottom > s.bottom) sc.scrollTop += r.top - s.top - (s.height - r.height) / 2;
    };
    if (row) return center(row);
    const index = p.rest.findIndex((e) => e.id === noteId);
    if (index >= 0 && isWindowed(p.rest.length)) {
      const list = sc.querySelector<HTMLElement>('[data-virtual-list]');
      const top = list ? list.offsetTop : 0;
      sc.scrollTop = top + Math.floor(index / p.columns) * p.rowHeight - sc.clientHeight / 2;
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          const r = sc.querySelector<HTMLElement>(`[data-note-id="${CSS.escape(noteId)}"]`);
          if (r) center(r);
        }),
      );
    } else if (!p.isFullyLoaded && (p.sortMode !== 'custom' || p.order.loadedScope === p.scope))
      void p.paging.promoteCurrentNotebookToFullLoad();
    // Only a new request, or the notebook now loaded in full, scrolls again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.request, p.isFullyLoaded]);
}
