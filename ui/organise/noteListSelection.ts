// The note list's selection: a row click (with Ctrl or Shift), select-all following the rows
// shown, and the one row in the tab order.

import { useEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from 'react';
import type { NoteEntry } from '../state/noteEntry';
import { clickSelection, emptySelection, selectAllOf, type SelectionState } from './selection';

/** The selection of the rows `displayedIds`, emptied when the list shows another scope (`resetKey`). */
export function useNoteListSelection(resetKey: string, displayedIds: string[], selectedNoteId: string | null) {
  const [selection, setSelection] = useState<SelectionState>(emptySelection);
  const [focusedRow, setFocusedRow] = useState<string | null>(null);
  // For work that runs on after the render that started it (a bulk action asks whether all are still selected).
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  useEffect(() => setSelection(emptySelection), [resetKey]);
  useSelectAllFollows(selection, displayedIds, setSelection);
  // One row at a time is in the tab order: the one last focused, else the open note, else the first.
  const focusableRow =
    (focusedRow !== null && displayedIds.includes(focusedRow) ? focusedRow : null) ??
    (selectedNoteId !== null && displayedIds.includes(selectedNoteId) ? selectedNoteId : displayedIds[0]);
  return { selection, setSelection, selectionRef, focusableRow, setFocusedRow };
}

export function useSelectAllFollows(
  selection: SelectionState,
  displayedIds: string[],
  setSelection: Dispatch<SetStateAction<SelectionState>>,
): void {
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
