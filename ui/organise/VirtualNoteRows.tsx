// The unpinned part of a long list: only the lines near the viewport are rendered, with
// spacers for the rest; recomputed at most once per animation frame on scroll and 200 ms
// after the container's size settles.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { NoteEntry } from '../state/noteEntry';
import { firstRenderWindow, lineCount, visibleWindow, type LineWindow } from './windowing';

const RESIZE_SETTLE_MS = 200;

export interface VirtualRowsProps {
  entries: readonly NoteEntry[];
  columns: number;
  height: number;
  scrollContainer: () => HTMLElement | null;
  renderLine: (entries: NoteEntry[], lineIndex: number) => ReactNode;
}

export function VirtualNoteRows({ entries, columns, height, scrollContainer, renderLine }: VirtualRowsProps) {
  const lines = lineCount(entries.length, columns);
  const [win, setWin] = useState<LineWindow>(() => firstRenderWindow(lines, height));
  const ref = useRef<HTMLDivElement | null>(null);
  const listTop = useRef(0);

  const recompute = () => {
    const sc = scrollContainer();
    if (!sc) return;
    const next = visibleWindow(lines, height, sc.scrollTop, sc.clientHeight, listTop.current);
    setWin((w) => (w.first === next.first && w.last === next.last && w.topSpacer === next.topSpacer && w.bottomSpacer === next.bottomSpacer ? w : next));
  };

  // The list's offset inside the scroll container moves with what is above it.
  useLayoutEffect(() => {
    const sc = scrollContainer();
    const el = ref.current;
    if (!sc || !el) return;
    const top = el.getBoundingClientRect().top - sc.getBoundingClientRect().top + sc.scrollTop;
    if (Math.abs(top - listTop.current) >= 0.5) {
      listTop.current = top;
      recompute();
    }
  });

  useEffect(() => {
    recompute();
    const sc = scrollContainer();
    if (!sc) return;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        recompute();
      });
    };
    let settle: ReturnType<typeof setTimeout> | undefined;
    const ro = new ResizeObserver(() => {
      clearTimeout(settle);
      settle = setTimeout(recompute, RESIZE_SETTLE_MS);
    });
    sc.addEventListener('scroll', onScroll, { passive: true });
    ro.observe(sc);
    return () => {
      sc.removeEventListener('scroll', onScroll);
      ro.disconnect();
      cancelAnimationFrame(frame);
      clearTimeout(settle);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lines, height, columns]);

  const first = Math.min(win.first, Math.max(0, lines - 1));
  const last = Math.min(win.last, lines - 1);
  const out: ReactNode[] = [];
  for (let line = first; line <= last; line++) out.push(renderLine(entries.slice(line * columns, line * columns + columns), line));
  return (
    <div ref={ref} data-virtual-list="" className="qm-virtual-list">
      <div style={{ height: first * height }} />
      {out}
      <div style={{ height: Math.max(0, lines - last - 1) * height }} />
    </div>
  );
}
