// The note list's window keys while it is mounted: the search shortcut, select all, Escape
// (closing the innermost of picker, menu, selection and search) and Delete.

import { useEffect, type Dispatch, type RefObject, type SetStateAction } from 'react';
import type { PagingServices } from '../storage/paging';
import { emptySelection, escapeTarget, selectAllOf, type SelectionState } from './selection';

export const isEditable = (el: Element | null) =>
  !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || (el as HTMLElement).isContentEditable);

/** The shortcut text ("ctrl+f") against a key event. */
function matchesShortcut(e: KeyboardEvent, shortcut: string): boolean {
  const parts = shortcut.toLowerCase().split('+');
  const key = parts.pop();
  const ctrl = parts.includes('ctrl') || parts.includes('cmd');
  return (
    e.key.toLowerCase() === key &&
    (e.ctrlKey || e.metaKey) === ctrl &&
    e.shiftKey === parts.includes('shift') &&
    e.altKey === parts.includes('alt')
  );
}

export interface NoteListKeysInput {
  searchShortcut: string | undefined;
  selectedNoteId: string | null;
  displayedIds: string[];
  contextMenu: unknown;
  picker: unknown;
  selection: SelectionState;
  paging: PagingServices;
  searchRef: RefObject<HTMLInputElement | null>;
  setSearchOpen: (open: boolean) => void;
  setSelection: Dispatch<SetStateAction<SelectionState>>;
  setPicker: (picker: null) => void;
  setContextMenu: (menu: null) => void;
  setQuery: (query: string) => void;
  /** The newest render's delete of several notes. */
  bulkDelete: RefObject<(ids: string[]) => Promise<void>>;
}

export function useNoteListKeys({
  searchShortcut,
  selectedNoteId,
  displayedIds,
  contextMenu,
  picker,
  selection,
  paging,
  searchRef,
  setSearchOpen,
  setSelection,
  setPicker,
  setContextMenu,
  setQuery,
  bulkDelete,
}: NoteListKeysInput): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const active = document.activeElement;
      if (matchesShortcut(e, searchShortcut ?? 'ctrl+f')) {
        e.preventDefault();
        setSearchOpen(true);
        searchRef.current?.focus();
        return;
      }
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a' && !isEditable(active)) {
        e.preventDefault();
        setSelection(selectAllOf(displayedIds));
        void paging.promoteCurrentNotebookToFullLoad();
        return;
      }
      if (e.key === 'Escape') {
        const target = escapeTarget({
          folioPicker: picker !== null,
          contextMenu: contextMenu !== null,
          selection: selection.selected.size > 0,
          searchFocused: active === searchRef.current,
        });
        if (target === 'folioPicker') setPicker(null);
        else if (target === 'contextMenu') setContextMenu(null);
        else if (target === 'selection') setSelection(emptySelection);
        else if (target === 'searchField') {
          setQuery('');
          searchRef.current?.blur();
        }
        return;
      }
      if (e.key === 'Delete' && !isEditable(active)) {
        const ids =
          selection.selected.size > 0 ? displayedIds.filter((id) => selection.selected.has(id)) : selectedNoteId ? [selectedNoteId] : [];
        if (ids.length > 0) void bulkDelete.current(ids);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [
    displayedIds,
    contextMenu,
    picker,
    selection,
    paging,
    searchShortcut,
    selectedNoteId,
    searchRef,
    setSearchOpen,
    setSelection,
    setPicker,
    setContextMenu,
    setQuery,
    bulkDelete,
  ]);
}
