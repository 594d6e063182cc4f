// The rows the note list shows: the store's notes of the scope filtered by the search, sorted,
// pinned ones first; the custom and random orders grown with notes they lack, and every note
// of the notebook asked for when the sort or the filter needs them all.

import { useDeferredValue, useEffect, useMemo } from 'react';
import type { CustomOrder } from './customOrder';
import type { NoteEntry } from '../state/noteEntry';
import { filterEntries, growRandomOrder, sortEntries, splitPinned, type SortMode } from '../storage/order';
import type { ListFolio } from './actions';

export interface NoteListRowsInput {
  notes: NoteEntry[];
  query: string;
  selectedFolioId: string | null;
  folio: ListFolio | null;
  pinnedNoteIds: string[];
  sortMode: SortMode;
  order: CustomOrder;
  randomOrder: string[];
  storeRandom(ids: string[]): void;
  /** The scope whose settings are in, against the scope shown. */
  settingsScope: string | null;
  scope: string | null;
  isFullyLoaded: boolean;
}

export function useNoteListRows({
  notes,
  query,
  selectedFolioId,
  folio,
  pinnedNoteIds,
  sortMode,
  order,
  randomOrder,
  storeRandom,
  settingsScope,
  scope,
  isFullyLoaded,
}: NoteListRowsInput) {
  const deferred = useDeferredValue(notes);
  const searchScope = 'folio' as const;
  const filtered = useMemo(
    () => filterEntries(deferred, { folioId: selectedFolioId, query, searchScope }),
    [deferred, selectedFolioId, query],
  );
  const sorted = useMemo(
    () => sortEntries(filtered, sortMode, { customOrder: order.order, randomOrder }),
    [filtered, sortMode, order.order, randomOrder],
  );
  const pinList = folio ? (folio.pinnedNoteIds ?? []) : pinnedNoteIds;
  // The pins arrive as a new array on most renders: kept while they hold the same ids, so
  // that a large list is not split again.
  const pinKey = JSON.stringify(pinList);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const pinSet = useMemo(() => pinList, [pinKey]);
  const { pinned, rest } = useMemo(() => splitPinned(sorted, pinSet), [sorted, pinSet]);
  const displayed = useMemo(() => (pinned.length === 0 ? rest : [...pinned, ...rest]), [pinned, rest]);
  const displayedIds = useMemo(() => displayed.map((e) => e.id), [displayed]);

  // Custom order: restore when empty, then grow with notes it lacks.
  useEffect(() => {
    if (sortMode !== 'custom' || settingsScope !== scope) return;
    if (order.order.length === 0 && order.loadedScope !== scope) void order.ensureLoaded();
    else if (isFullyLoaded) order.grow(filtered, notes);
  }, [sortMode, settingsScope, scope, order.order, order.loadedScope, isFullyLoaded, filtered, notes, order]);

  // Random order: new notes go in front of the stored order.
  useEffect(() => {
    if (sortMode !== 'random' || !isFullyLoaded) return;
    const grown = growRandomOrder(
      randomOrder,
      filtered.map((e) => e.id),
    );
    if (grown) storeRandom(grown);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sortMode, isFullyLoaded, filtered]);

  return { deferred, filtered, pinSet, pinned, rest, displayed, displayedIds };
}
