// Pane sizes: the limits of each resizable pane, and the note list's widths for the grid
// view, kept in the window's local storage.

import type { PanelWidths } from '../../state/store';

export type PaneKey = keyof PanelWidths;

export const PANE_LIMITS: Record<PaneKey, { min: number; max: number; reset: number }> = {
  sidebar: { min: 160, max: 360, reset: 220 },
  noteList: { min: 200, max: 450, reset: 280 },
  infoPanel: { min: 180, max: 360, reset: 240 },
};

export const HANDLE_PX = 4;
export const DEFAULT_WIDTHS: PanelWidths = { sidebar: 220, noteList: 280, infoPanel: 240 };

export function clampPane(key: PaneKey, width: number): number {
  const { min, max } = PANE_LIMITS[key];
  return Math.round(Math.min(max, Math.max(min, width)));
}

/** `panelWidths` as stored: each width a finite number, else its default. */
export function readPanelWidths(v: unknown): PanelWidths {
  const o = v !== null && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  const pick = (k: PaneKey) => (typeof o[k] === 'number' && Number.isFinite(o[k]) ? clampPane(k, o[k]) : DEFAULT_WIDTHS[k]);
  return { sidebar: pick('sidebar'), noteList: pick('noteList'), infoPanel: pick('infoPanel') };
}

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem'> | null;

export const NORMAL_WIDTH_KEY = 'noteListNormalWidth';
export const EXPANDED_WIDTHS_KEY = 'noteListExpandedWidths';
export const EXPANDED_COLUMNS_KEY = 'noteListExpandedColumns';
const DEFAULT_EXPANDED: Record<number, number> = { 3: 420, 4: 560, 5: 700 };

function get(storage: Storage, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function put(storage: Storage, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // storage may be unavailable; the widths then last as long as the page
  }
}

export interface ExpansionState {
  expanded: boolean;
  columns: 3 | 4 | 5;
  /** The width the grid view took over without saving it, to hand back when it ends. */
  before?: number;
}

export const readColumns = (storage: Storage): 3 | 4 | 5 => {
  const v = Number(get(storage, EXPANDED_COLUMNS_KEY));
  return v === 4 || v === 5 ? v : 3;
};

export function readExpandedWidths(storage: Storage): Record<number, number> {
  try {
    const v: unknown = JSON.parse(get(storage, EXPANDED_WIDTHS_KEY) ?? '');
    if (v !== null && typeof v === 'object' && typeof (v as Record<string, unknown>)['3'] === 'number')
      return { ...DEFAULT_EXPANDED, ...(v as Record<number, number>) };
  } catch {
    // not stored or not readable: the defaults
  }
  return { ...DEFAULT_EXPANDED };
}

export function readNormalWidth(storage: Storage): number {
  const v = Number(get(storage, NORMAL_WIDTH_KEY));
  return get(storage, NORMAL_WIDTH_KEY) !== null && Number.isFinite(v) ? v : 280;
}

/** The note list's width changes for the grid view; `setWidth` is the pane's width setter. */
export function noteListExpansion(storage: Storage, setWidth: (w: number) => void) {
  const expandedWidth = (columns: number) => clampPane('noteList', readExpandedWidths(storage)[columns] ?? DEFAULT_EXPANDED[3]!);
  return {
    /** A drag or a double-click on the handle. */
    resized(state: ExpansionState, width: number) {
      if (state.expanded) put(storage, EXPANDED_WIDTHS_KEY, JSON.stringify({ ...readExpandedWidths(storage), [state.columns]: width }));
      else put(storage, NORMAL_WIDTH_KEY, String(width));
      setWidth(width);
    },
    toggle(state: ExpansionState, currentWidth: number): ExpansionState {
      if (!state.expanded) {
        put(storage, NORMAL_WIDTH_KEY, String(currentWidth));
        setWidth(expandedWidth(state.columns));
      } else setWidth(clampPane('noteList', readNormalWidth(storage)));
      return { expanded: !state.expanded, columns: state.columns };
    },
    setColumns(state: ExpansionState, columns: 3 | 4 | 5): ExpansionState {
      put(storage, EXPANDED_COLUMNS_KEY, String(columns));
      if (state.expanded) setWidth(expandedWidth(columns));
      return { ...state, columns };
    },
    /** The list reports its view mode: the grid view expands, any other returns to the normal width. */
    viewMode(state: ExpansionState, mode: string, currentWidth: number): ExpansionState {
      if (mode === 'thumbnail') {
        setWidth(expandedWidth(state.columns));
        return { ...state, expanded: true, before: state.expanded ? state.before : currentWidth };
      }
      if (state.expanded) setWidth(clampPane('noteList', state.before ?? readNormalWidth(storage)));
      return { expanded: false, columns: state.columns };
    },
  };
}
