// The rows of the resource panel that are drawn: the grid's columns follow the panel's width,
// and only the rows in sight (and a few beyond each edge) are put into the page.

import { useLayoutEffect, useState, type RefObject, type UIEvent } from 'react';
import { GRID_GAP_PX, LIST_ROW_PX, gridColumns, type PanelItem } from './resourcePanelView';

/** A grid cell's height; a list row's is `LIST_ROW_PX`. */
export const GRID_CELL_PX = 128;
const OVERSCAN_ROWS = 4;

function useWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return width;
}

export interface ResourceRows {
  cols: number;
  rowHeight: number;
  /** The height of all rows, drawn or not. */
  totalHeight: number;
  /** The offset of the first drawn row. */
  offset: number;
  visible: PanelItem[];
  onScroll(e: UIEvent<HTMLElement>): void;
}

export function useResourceRows(scroller: RefObject<HTMLDivElement | null>, shown: PanelItem[], view: 'grid' | 'list'): ResourceRows {
  const width = useWidth(scroller);
  const [scrollTop, setScrollTop] = useState(0);
  const cols = view === 'grid' ? gridColumns(width) : 1;
  const rowHeight = view === 'grid' ? GRID_CELL_PX + GRID_GAP_PX : LIST_ROW_PX;
  const rows = Math.ceil(shown.length / cols);
  const height = scroller.current?.clientHeight ?? 600;
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN_ROWS);
  const last = Math.min(rows, Math.ceil((scrollTop + height) / rowHeight) + OVERSCAN_ROWS);
  return {
    cols,
    rowHeight,
    totalHeight: rows * rowHeight,
    offset: first * rowHeight,
    visible: shown.slice(first * cols, last * cols),
    onScroll: (e) => setScrollTop(e.currentTarget.scrollTop),
  };
}
