// The note list's selection: a row click (with Ctrl or Shift) and select-all following the
// rows shown.

import { useEffect, type Dispatch, type RefObject, type SetStateAction } from 'react';
import type { NoteEntry } from '../state/noteEntry';
import { clickSelection, selectAllOf, type SelectionState } from './selection';

export function useSelectAllFollows(selection: SelectionState, displayedIds: string[], setSelection: Dispatch<SetStateAction<SelectionState>>): void {
  useEffect(() => {
    if (selection.selectAll && displayedIds.some((id) => !selection.selected.has(id))) setSelection(selectAllOf(displayedIds));
  }, [selection, displayedIds, setSelection]);
}

export interface RowClickInput {
  /** Set by the drag that just ended: the click its release makes is not a row click. */
  justDragged: RefObject<boolean>;
  selection: SelectionState;
  setSelection: Dispatch<SetStateAction<SelectionState>>;
  displayedIds: string[];
  onSelectNote(noteId: string): void;
}

export function rowClickHandler({ justDragged, selection, setSelection, displayedIds, onSelectNote }: RowClickInput) {
  return (e: React.MouseEvent, note: NoteEntry) => {
    if (justDragged.current) {
      justDragged.current = false;
      return;
    }
    const { next, open } = clickSelection(selection, note.id, { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey }, displayedIds);
    setSelection(next);
    if (open) onSelectNote(note.id);
  };
}
