// The rows of the resource panel that are drawn: the grid's columns follow the panel's width,
// and only the rows in sight (and a few beyond each edge) are put into the page.

import { useLayoutEffect, useState, type RefObject } from 'react';
import { useVirtualList } from '../controls/useVirtualList';
import { GRID_GAP_PX, LIST_ROW_PX, gridColumns, type PanelItem } from './resourcePanelView';

/** A grid cell's height; a list row's is `LIST_ROW_PX`. */
export const GRID_CELL_PX = 128;
const OVERSCAN_ROWS = 4;
// The viewport the first render assumes, before the list is measured.
const FIRST_VIEWPORT_PX = 600;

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
}

export function useResourceRows(scroller: RefObject<HTMLDivElement | null>, shown: PanelItem[], view: 'grid' | 'list'): ResourceRows {
  const width = useWidth(scroller);
  const cols = view === 'grid' ? gridColumns(width) : 1;
  const rowHeight = view === 'grid' ? GRID_CELL_PX + GRID_GAP_PX : LIST_ROW_PX;
  const rows = Math.ceil(shown.length / cols);
  const { first, last } = useVirtualList({
    lines: rows,
    lineHeight: rowHeight,
    overscan: OVERSCAN_ROWS,
    initialLines: Math.ceil(FIRST_VIEWPORT_PX / rowHeight) + OVERSCAN_ROWS,
    scroller: () => scroller.current,
  });
  return {
    cols,
    rowHeight,
    totalHeight: rows * rowHeight,
    offset: first * rowHeight,
    visible: shown.slice(first * cols, (last + 1) * cols),
  };
}
