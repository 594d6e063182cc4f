// Dragging in the note list: rows as drop zones while reordering in custom sort, and the
// pointer handlers that start a drag of one or several rows.

import { useEffect, useMemo, useRef, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { getDragStore, registerDropZone } from './dragStore';

let zoneSeq = 0;

/** A row as a drop zone for reordering: a 2-pixel line shows where the note would go. */
export function ReorderDropZone({ noteId, enabled, active, onDrop, children }: { noteId: string; enabled: boolean; active: boolean; onDrop: (upper: boolean) => void; children: ReactNode }) {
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
    if (pointerY >= r.top && pointerY < r.bottom && pointerX >= r.left && pointerX < r.right) edge = pointerY < r.top + r.height / 2 ? 'top' : 'bottom';
  }
  return (
    <div ref={ref} data-droppable-id={enabled ? id : undefined} data-reorder-note={noteId} style={{ position: 'relative', boxShadow: edge === 'top' ? 'inset 0 2px 0 rgb(var(--vault-accent))' : edge === 'bottom' ? 'inset 0 -2px 0 rgb(var(--vault-accent))' : undefined }}>
      {children}
    </div>
  );
}
