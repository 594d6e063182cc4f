// Dragging in the note list: rows as drop zones while reordering in custom sort, and the
// pointer handlers that start a drag of one or several rows.

import { useEffect, useMemo, useRef, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { getDragStore, pastDragStart, registerDropZone, resolveDrop, type FolioRef } from './dragStore';
import type { NoteEntry } from '../state/noteEntry';
import type { SortMode } from '../storage/order';
import type { ListNotebook } from '../storage/paging';
import type { SelectionState } from './selection';

export interface RowDragInput {
  sortMode: SortMode;
  reorderLocked: boolean;
  selectedFolioId: string | null;
  nb: ListNotebook | null;
  selection: SelectionState;
  isFullyLoaded: boolean;
  displayedIds: string[];
  displayed: readonly NoteEntry[];
}

/** The pointer handlers of the rows: a press that moves far enough starts a drag (a reorder in custom sort). */
export function useRowDrag({
  sortMode,
  reorderLocked,
  selectedFolioId,
  nb,
  selection,
  isFullyLoaded,
  displayedIds,
  displayed,
}: RowDragInput) {
  const press = useRef<{ x: number; y: number; pointerId: number; noteId: string; started: boolean } | null>(null);
  // The click that follows the release of a drag is not a click on the row.
  const justDragged = useRef(false);
  const onPointerDown = (e: React.PointerEvent, note: NoteEntry) => {
    justDragged.current = false;
    if (e.button !== 0 || getDragStore().getState().isDragging) return;
    if (sortMode === 'custom' && reorderLocked) return;
    press.current = { x: e.clientX, y: e.clientY, pointerId: e.pointerId, noteId: note.id, started: false };
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const p = press.current;
    if (!p || p.pointerId !== e.pointerId) return;
    const ds = getDragStore().getState();
    if (!p.started) {
      if (!pastDragStart(e.clientX - p.x, e.clientY - p.y)) return;
      p.started = true;
      (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
      const fromFolio: FolioRef | null = selectedFolioId && nb ? { folioId: selectedFolioId, notebookId: nb.id } : null;
      if (sortMode === 'custom') ds.startNoteReorder(p.noteId, selectedFolioId, fromFolio);
      else {
        const multi = selection.selected.has(p.noteId) && selection.selected.size > 1;
        if (multi && selection.selectAll && !isFullyLoaded) {
          press.current = null;
          return;
        }
        const ids = multi ? displayedIds.filter((id) => selection.selected.has(id)) : [p.noteId];
        const refs = ids.map((id) => ({ noteId: id, notebookId: displayed.find((d) => d.id === id)?.notebookId ?? nb?.id ?? '' }));
        ds.startNoteDrag(refs, nb?.id ?? null, selectedFolioId, fromFolio);
      }
      ds.setDragging(true);
    }
    ds.setPointer(e.clientX, e.clientY);
  };
  const onPointerUp = (e: React.PointerEvent) => {
    const p = press.current;
    press.current = null;
    if (!p || !p.started) return;
    justDragged.current = true;
    (e.currentTarget as HTMLElement).releasePointerCapture?.(e.pointerId);
    const ds = getDragStore().getState();
    resolveDrop(document.elementFromPoint(e.clientX, e.clientY), ds.dragKind, e.clientX, e.clientY);
    ds.setDragging(false);
    ds.endDrag();
  };
  const onPointerCancel = () => {
    press.current = null;
    justDragged.current = false;
    getDragStore().getState().endDrag();
  };
  return { justDragged, onPointerDown, onPointerMove, onPointerUp, onPointerCancel };
}

export type RowDrag = ReturnType<typeof useRowDrag>;

let zoneSeq = 0;

/** A row as a drop zone for reordering: a 2-pixel line shows where the note would go. */
export function ReorderDropZone({
  noteId,
  enabled,
  active,
  onDrop,
  children,
}: {
  noteId: string;
  enabled: boolean;
  active: boolean;
  onDrop: (upper: boolean) => void;
  children: ReactNode;
}) {
  const id = useMemo(() => `reorder-${++zoneSeq}`, []);
  const ref = useRef<HTMLDivElement | null>(null);
  const pointerY = useStore(getDragStore(), (s) => (active ? s.pointerY : null));
  const pointerX = useStore(getDragStore(), (s) => (active ? s.pointerX : null));
  const dropRef = useRef(onDrop);
  dropRef.current = onDrop;
  useEffect(() => {
    if (!enabled) return;
    return registerDropZone(id, {
      accepts: ['note-reorder'],
      onDrop: ({ y }) => {
        const r = ref.current?.getBoundingClientRect();
        if (r) dropRef.current(y < r.top + r.height / 2);
      },
    });
  }, [id, enabled]);
  let edge: 'top' | 'bottom' | null = null;
  if (enabled && active && pointerY !== null && pointerX !== null && ref.current) {
    const r = ref.current.getBoundingClientRect();
    if (pointerY >= r.top && pointerY < r.bottom && pointerX >= r.left && pointerX < r.right)
      edge = pointerY < r.top + r.height / 2 ? 'top' : 'bottom';
  }
  return (
    <div
      ref={ref}
      data-droppable-id={enabled ? id : undefined}
      data-reorder-note={noteId}
      style={{
        position: 'relative',
        boxShadow:
          edge === 'top'
            ? 'inset 0 2px 0 rgb(var(--vault-accent))'
            : edge === 'bottom'
              ? 'inset 0 -2px 0 rgb(var(--vault-accent))'
              : undefined,
      }}
    >
      {children}
    </div>
  );
}
