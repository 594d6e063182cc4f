// Which lines of a long list are rendered: fixed line heights, three lines of overscan.

import { visibleLines } from '../controls/useVirtualList';
import type { ViewMode } from '../storage/order';

export const WINDOWING_THRESHOLD = 100;
export const OVERSCAN_LINES = 3;
export const FIRST_RENDER_LAST_LINE = 40;

export const ROW_HEIGHT: Record<ViewMode, number> = { thumbnail: 130, compact: 40, 'list-thumb': 105, list: 96 };

export const isWindowed = (unpinnedCount: number) => unpinnedCount > WINDOWING_THRESHOLD;

export interface LineWindow {
  first: number;
  last: number;
  topSpacer: number;
  bottomSpacer: number;
}

export function lineCount(entries: number, columns: number): number {
  return Math.ceil(entries / Math.max(1, columns));
}

export function firstRenderWindow(lines: number, height: number): LineWindow {
  const last = Math.min(lines - 1, FIRST_RENDER_LAST_LINE);
  return { first: 0, last, topSpacer: 0, bottomSpacer: Math.max(0, lines - last - 1) * height };
}

/** `scrollTop` and `viewportHeight` of the scroll container; `listTop` is the list's offset in it. */
export function visibleWindow(lines: number, height: number, scrollTop: number, viewportHeight: number, listTop: number): LineWindow {
  if (lines <= 0) return { first: 0, last: -1, topSpacer: 0, bottomSpacer: 0 };
  const { first, last } = visibleLines(lines, height, scrollTop, viewportHeight, listTop, OVERSCAN_LINES);
  return { first, last, topSpacer: first * height, bottomSpacer: (lines - last - 1) * height };
}
