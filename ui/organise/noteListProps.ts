// What the note list is given by its window, and the row menu's place.

import type { FolioRef, NoteRef } from './dragStore';
import type { Folio } from '../storage/folioRows';
import type { NoteEntry } from '../state/noteEntry';
import type { ViewMode } from '../storage/order';
import type { ListNotebook } from '../storage/paging';

export interface NoteListProps {
  notes: NoteEntry[];
  notebooks: ListNotebook[];
  selectedNoteId: string | null;
  selectedNotebookId: string | null;
  selectedFolioId: string | null;
  folioName?: string;
  isLoading: boolean;
  notebookName?: string;
  activeFacetLabel?: { className: string; value: string } | null;
  activeTagLabel?: string | null;
  folios?: Folio[];
  pinnedNoteIds: string[];
  unlockedNotebookIds?: string[];
  scrollToSelected?: number;
  isExpanded?: boolean;
  expandedColumns?: number;
  requestSearchOpen?: number;
  searchShortcut?: string;
  onSelectNote(noteId: string): void;
  /** "+" was pressed; a click passes its event's time. */
  onCreateNote?(pressedAt?: number): void;
  onDeleteNote?(noteId: string): void;
  onDoubleClickNote?(note: NoteEntry): void;
  onOpenInWindow?(note: NoteEntry): void;
  onTogglePin?(ref: NoteRef): void;
  onAddNotesToFolio?(refs: NoteRef[], folio: FolioRef): Promise<void> | void;
  onRemoveNotesFromFolio?(refs: NoteRef[], folio: FolioRef): Promise<void> | void;
  /** Copies one note into another notebook (the store's copy action). */
  onMoveNoteToNotebook?(noteId: string, notebookId: string): Promise<void> | void;
  onSearchQueryChange?(text: string): void;
  onToggleExpand?(): void;
  onSetExpandedColumns?(n: number): void;
  onViewModeChange?(mode: ViewMode): void;
  onOpenPrismelSearch?(): void;
  getBulkTargetNoteIds?(o: { isSearching: boolean }): string[];
  ask?(message: string, options: { title: string; kind?: 'warning' }): Promise<boolean>;
  /** Shows a notice (the outcome of moving titles into bodies). */
  notify?(message: string, options: { title: string }): Promise<unknown>;
  writeClipboard?(forms: { html: string; plain: string }): Promise<void>;
}

export interface MenuState {
  x: number;
  y: number;
  noteId: string;
  multi: boolean;
}
