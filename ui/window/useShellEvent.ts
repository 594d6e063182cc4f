// A window event of the shell heard while a component is shown; the latest handler runs.

import { useEffect, useRef } from 'react';
import { events } from '../client/shell';

export function useShellEvent(name: string, handler: (payload: unknown) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let release: (() => void) | null = null;
    let gone = false;
    void events
      .listen(name, (payload) => latest.current(payload))
      .then((r) => (gone ? r() : (release = r)))
      .catch(() => undefined);
    return () => {
      gone = true;
      release?.();
    };
  }, [name]);
}

/** A drop of files from the desktop: their paths, and where it fell in the page's own pixels. */
export interface FileDrop {
  paths: string[];
  x: number;
  y: number;
}

/** Whether a desktop drop fell inside an element's box. */
export function dropInside(el: Element | null | undefined, drop: FileDrop): boolean {
  const area = el?.getBoundingClientRect();
  return !!area && drop.x >= area.left && drop.x <= area.right && drop.y >= area.top && drop.y <= area.bottom;
}
