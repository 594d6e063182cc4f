// The unpinned part of a long list: only the lines near the viewport are rendered, with
// spacers for the rest.

import { useRef, type ReactNode } from 'react';
import { useVirtualList } from '../controls/useVirtualList';
import type { NoteEntry } from '../state/noteEntry';
import { FIRST_RENDER_LAST_LINE, OVERSCAN_LINES, lineCount } from './windowing';

export interface VirtualRowsProps {
  entries: readonly NoteEntry[];
  columns: number;
  height: number;
  scrollContainer: () => HTMLElement | null;
  renderLine: (entries: NoteEntry[], lineIndex: number) => ReactNode;
}

export function VirtualNoteRows({ entries, columns, height, scrollContainer, renderLine }: VirtualRowsProps) {
  const lines = lineCount(entries.length, columns);
  const ref = useRef<HTMLDivElement | null>(null);
  const { first, last } = useVirtualList({
    lines,
    lineHeight: height,
    overscan: OVERSCAN_LINES,
    initialLines: FIRST_RENDER_LAST_LINE + 1,
    scroller: scrollContainer,
    list: ref,
  });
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
