// The note list's bulk actions: their context (the list's generation, which moves on when the
// list shows another scope; select-all; the question asked before a change) and the overlay
// that shows their progress.

import { useCallback, useEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import type { AppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { runBulk, type BulkAction, type BulkOptions, type Overlay } from '../storage/bulk';
import { askNotWired } from './noteListMenuActions';
import type { NoteListProps } from './noteListProps';
import type { SelectionState } from './selection';

export interface NoteListBulkInput {
  store: AppStore;
  resetKey: string;
  isSearching: boolean;
  selectionRef: RefObject<SelectionState>;
  setSelection: Dispatch<SetStateAction<SelectionState>>;
  getBulkTargetNoteIds: NoteListProps['getBulkTargetNoteIds'];
  ask: NoteListProps['ask'];
}

export function useNoteListBulk({
  store,
  resetKey,
  isSearching,
  selectionRef,
  setSelection,
  getBulkTargetNoteIds,
  ask,
}: NoteListBulkInput) {
  const bulkGen = useRef(0);
  useEffect(() => {
    bulkGen.current++;
  }, [resetKey]);
  const [overlay, setOverlay] = useState<Overlay>(null);
  const deleting = useRef(false);
  const ctx = useCallback(
    () => ({
      store,
      generation: () => bulkGen.current,
      isSelectAll: () => selectionRef.current.selectAll,
      endSelectAll: () => setSelection((s) => ({ ...s, selectAll: false })),
      getBulkTargetNoteIds: getBulkTargetNoteIds ? () => getBulkTargetNoteIds({ isSearching }) : undefined,
      ask: ask ?? askNotWired,
      setOverlay,
    }),
    [store, getBulkTargetNoteIds, ask, isSearching, selectionRef, setSelection],
  );
  const bulk = (ids: string[], action: BulkAction, options?: BulkOptions) => runBulk(ctx(), ids, action, options);
  return { overlay, deleting, bulk };
}

export function BulkOverlay({ overlay }: { overlay: Overlay }) {
  const t = useTranslation();
  if (!overlay) return null;
  return (
    <div className="qm-bulk-overlay">
      {overlay.kind === 'loading'
        ? t('notelist.bulk_loading')
        : t('notelist.bulk_progress', { current: overlay.current, total: overlay.total })}
    </div>
  );
}
