// A press on an item of the resource panel that moves far enough becomes a drag: the item under
// the pointer is the target, and near the panel's top or bottom edge the panel scrolls.

import { useRef, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { DRAG_START_PX, autoscrollStep, type PanelItem } from './resourcePanelView';

export interface ItemDrag {
  onPointerDown(e: ReactPointerEvent, item: PanelItem): void;
  onPointerMove(e: ReactPointerEvent): void;
  onPointerUp(): void;
  stopAutoscroll(): void;
}

/** `onDrop` gets a dragged item let go over another one; `disabled` (the trash) starts no drag. */
export function useItemDrag(
  scroller: RefObject<HTMLDivElement | null>,
  shown: PanelItem[],
  disabled: boolean,
  onDrop: (item: PanelItem, over: PanelItem) => void,
): ItemDrag {
  const drag = useRef<{ item: PanelItem; x: number; y: number; active: boolean; over: PanelItem | null } | null>(null);
  const autoscroll = useRef<number | null>(null);
  const stopAutoscroll = () => {
    if (autoscroll.current !== null) cancelAnimationFrame(autoscroll.current);
    autoscroll.current = null;
  };
  const onPointerDown = (e: ReactPointerEvent, item: PanelItem) => {
    if (e.button !== 0 || disabled) return;
    drag.current = { item, x: e.clientX, y: e.clientY, active: false, over: null };
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (!d.active && Math.hypot(e.clientX - d.x, e.clientY - d.y) < DRAG_START_PX) return;
    d.active = true;
    const under = document.elementFromPoint(e.clientX, e.clientY)?.closest<HTMLElement>('[data-res-key]');
    d.over = shown.find((i) => i.key === under?.dataset.resKey) ?? null;
    const box = scroller.current!.getBoundingClientRect();
    const step = autoscrollStep(e.clientY, box.top, box.bottom);
    stopAutoscroll();
    if (step !== 0) {
      const tick = () => {
        scroller.current?.scrollBy(0, step);
        autoscroll.current = requestAnimationFrame(tick);
      };
      autoscroll.current = requestAnimationFrame(tick);
    }
  };
  const onPointerUp = () => {
    stopAutoscroll();
    const d = drag.current;
    drag.current = null;
    if (!d?.active || !d.over || d.over.key === d.item.key) return;
    onDrop(d.item, d.over);
  };
  return { onPointerDown, onPointerMove, onPointerUp, stopAutoscroll };
}
