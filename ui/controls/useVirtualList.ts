// The one windowing of the interface's long lists: of lines of a fixed height inside a scroll
// container, only those near the viewport are drawn. The window is worked out again at most
// once per animation frame while the container scrolls, and once its size has settled.

import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';

const RESIZE_SETTLE_MS = 200;

/** The lines drawn, both ends included; `last` is -1 for an empty list. */
export interface LineWindow {
  first: number;
  last: number;
}

/**
 * The lines to draw for a container scrolled to `scrollTop` whose viewport is `viewportHeight`
 * high, the list starting `listTop` below the container's top, with `overscan` lines more on
 * each side.
 */
export function visibleLines(
  lines: number,
  lineHeight: number,
  scrollTop: number,
  viewportHeight: number,
  listTop: number,
  overscan: number,
): LineWindow {
  if (lines <= 0) return { first: 0, last: -1 };
  const first = Math.min(lines - 1, Math.max(0, Math.floor((scrollTop - listTop) / lineHeight) - overscan));
  const last = Math.max(first, Math.min(lines - 1, Math.ceil((scrollTop + viewportHeight) / lineHeight) + overscan));
  return { first, last };
}

export interface VirtualListOptions {
  lines: number;
  lineHeight: number;
  overscan: number;
  /** How many lines the first render draws, before the container is measured. */
  initialLines: number;
  scroller: () => HTMLElement | null;
  /** The list's own element, when something above it scrolls with it in the container. */
  list?: RefObject<HTMLElement | null>;
}

export function useVirtualList({ lines, lineHeight, overscan, initialLines, scroller, list }: VirtualListOptions): LineWindow {
  const [win, setWin] = useState<LineWindow>(() => ({ first: 0, last: Math.min(lines, initialLines) - 1 }));
  const listTop = useRef(0);
  // The container it listens to: a new one (the panel drawn again) is listened to in its turn.
  const [container, setContainer] = useState<HTMLElement | null>(null);
  const recompute = useRef(() => {});
  recompute.current = () => {
    const sc = scroller();
    if (!sc) return;
    const next = visibleLines(lines, lineHeight, sc.scrollTop, sc.clientHeight, listTop.current, overscan);
    setWin((w) => (w.first === next.first && w.last === next.last ? w : next));
  };

  // The list's offset inside the scroll container moves with what is above it; it runs after
  // every render, and sets the container only when it is another element.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const sc = scroller();
    if (sc !== container) setContainer(sc);
    const el = list?.current;
    if (!sc || !el) return;
    const top = el.getBoundingClientRect().top - sc.getBoundingClientRect().top + sc.scrollTop;
    if (Math.abs(top - listTop.current) >= 0.5) {
      listTop.current = top;
      recompute.current();
    }
  });

  useEffect(() => {
    recompute.current();
    const sc = container;
    if (!sc) return;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        recompute.current();
      });
    };
    let settle: ReturnType<typeof setTimeout> | undefined;
    const ro = new ResizeObserver(() => {
      clearTimeout(settle);
      settle = setTimeout(() => recompute.current(), RESIZE_SETTLE_MS);
    });
    sc.addEventListener('scroll', onScroll, { passive: true });
    ro.observe(sc);
    return () => {
      sc.removeEventListener('scroll', onScroll);
      ro.disconnect();
      cancelAnimationFrame(frame);
      clearTimeout(settle);
    };
  }, [lines, lineHeight, overscan, container]);

  return { first: Math.min(win.first, Math.max(0, lines - 1)), last: Math.min(win.last, lines - 1) };
}
