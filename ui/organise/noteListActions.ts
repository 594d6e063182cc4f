// The note list's quiet re-read and the search index's refreshes as store actions. The work is
// the paging and search services' of the same store; these are the names callers use.

import type { AppStore } from '../state/store';
import { pagingServices, type KeepHeld } from '../storage/paging';
import { searchServices } from '../storage/search';

export interface NoteListActions {
  /**
   * Reads the list's first page of the notebook again (the selected one when none is named),
   * with no reopen of its database and no notice: nothing happens once another notebook is
   * selected, and a failed read leaves the list as it was. `keep` merges each fresh entry with
   * the one held for the same note (see `KeepHeld`).
   */
  refreshNotesBackground(notebookId?: string, options?: { keep?: KeepHeld }): Promise<void>;
  /** Reads one readable notebook's part of the search index again (one read at a time per notebook). */
  _refreshSearchSegment(notebookId: string): Promise<void>;
  /** Reads every readable notebook's part of the search index again and drops those no longer readable. */
  _refreshSearchIndexAll(): Promise<void>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends NoteListActions {}
}

export function noteListActions(store: AppStore): NoteListActions {
  return {
    async refreshNotesBackground(notebookId, options = {}) {
      const id = notebookId ?? store.getState().selectedNotebookId;
      if (!id || store.getState().selectedNotebookId !== id) return;
      await pagingServices(store)
        .loadFirstPage(id, { ...options, quiet: true })
        .catch(() => undefined);
    },
    _refreshSearchSegment: (notebookId) => searchServices(store).refreshNotebook(notebookId),
    _refreshSearchIndexAll: () => searchServices(store).refreshAll(),
  };
}
