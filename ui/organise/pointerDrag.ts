// A drag the sidebar starts itself from a pointer press: it begins once the pointer moved
// past the start distance, and the release drops it on the zone under the pointer.

import type { PointerEvent as ReactPointerEvent } from 'react';
import { getDragStore, pastDragStart, resolveDrop, type DragKind } from './dragStore';

/** Starts watching a press for a drag of `kind`; `begin` records what is dragged. */
export function watchPointerDrag(e: ReactPointerEvent, kind: DragKind, begin: () => void): void {
  if (e.button !== 0 || getDragStore().getState().dragKind !== 'none') return;
  const x0 = e.clientX;
  const y0 = e.clientY;
  let started = false;
  const move = (ev: PointerEvent) => {
    if (started || !pastDragStart(ev.clientX - x0, ev.clientY - y0)) return;
    started = true;
    begin();
    getDragStore().getState().setDragging(true);
  };
  const up = (ev: PointerEvent) => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up, true);
    if (!started) return;
    resolveDrop(document.elementFromPoint(ev.clientX, ev.clientY), kind, ev.clientX, ev.clientY);
    getDragStore().getState().endDrag();
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up, true);
}
