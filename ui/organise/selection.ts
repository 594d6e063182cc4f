// The list's multi-selection: Ctrl toggles, Shift takes the range in displayed order, a
// plain click starts over, select-all follows the displayed list as it grows.

export interface SelectionState {
  selected: ReadonlySet<string>;
  anchor: string | null;
  selectAll: boolean;
}

export const emptySelection: SelectionState = { selected: new Set(), anchor: null, selectAll: false };

export interface ClickMods {
  ctrl: boolean;
  shift: boolean;
}

/** The selection after a click on `id`; `open` tells whether the note is to be opened. */
export function clickSelection(
  s: SelectionState,
  id: string,
  mods: ClickMods,
  displayed: readonly string[],
): { next: SelectionState; open: boolean } {
  if (mods.ctrl) {
    const selected = new Set(s.selected);
    if (selected.has(id)) selected.delete(id);
    else selected.add(id);
    return { next: { selected, anchor: id, selectAll: false }, open: false };
  }
  if (mods.shift && s.anchor !== null) {
    const a = displayed.indexOf(s.anchor);
    const b = displayed.indexOf(id);
    if (a >= 0 && b >= 0) {
      const [from, to] = a <= b ? [a, b] : [b, a];
      return { next: { selected: new Set(displayed.slice(from, to + 1)), anchor: s.anchor, selectAll: false }, open: false };
    }
  }
  return { next: { selected: new Set(), anchor: id, selectAll: false }, open: true };
}

export function selectAllOf(displayed: readonly string[]): SelectionState {
  return { selected: new Set(displayed), anchor: null, selectAll: true };
}

/** Which layer one Escape closes, most preferred first. */
export type EscapeTarget = 'folioPicker' | 'contextMenu' | 'selection' | 'searchField' | null;

export function escapeTarget(open: {
  folioPicker: boolean;
  contextMenu: boolean;
  selection: boolean;
  searchFocused: boolean;
}): EscapeTarget {
  if (open.folioPicker) return 'folioPicker';
  if (open.contextMenu) return 'contextMenu';
  if (open.selection) return 'selection';
  if (open.searchFocused) return 'searchField';
  return null;
}
