// What the rescue, conflict-copy and storage-hook helpers use of a window's save state. The
// save pipeline's window class fills it; the helpers take it so that they need not import the
// pipeline that builds them.

import type { AppState } from '../state/store';
import type { HistoryGate, HistoryNote } from './history';
import type { SaveNoteEntry } from './saveStorage';

/** The fields of a store notebook record that saving reads. */
export interface SaveNotebook {
  id: string;
  path: string;
  encryption?: unknown;
  persistentId?: string;
}

export type SaveResult = void | 'readOnlyFuture' | 'deferredRootUnavailable';

export interface SaveStoreAccess {
  get(): AppState;
  set(partial: Partial<AppState>): void;
}

export interface SaveWindowPort {
  readonly store: SaveStoreAccess;
  readonly gate: HistoryGate;
  /** Keys (`notebookId::noteId`) whose last save attempt left the note unsaved. */
  readonly unsavedAttempts: Set<string>;
  notebook(id: string): SaveNotebook | undefined;
  findNote(noteId: string, notebookId?: string): SaveNoteEntry | undefined;
  isEncrypted(note: SaveNoteEntry): boolean;
  isLocked(notebookId: string): boolean;
  usable(note: SaveNoteEntry): boolean;
  isViewOnly(notebookId: string): boolean;
  historyNote(note: SaveNoteEntry): HistoryNote;
  showError(text: string): void;
  t(key: string, params?: Record<string, unknown>): string;
  noteSaveState(noteId: string, notebookId: string): 'saved' | 'unknown' | 'unsaved' | 'titleOnly';
  waitForSaves(key: string): Promise<boolean>;
  saveCurrentNote(options?: { settleDeadline?: number }): Promise<SaveResult>;
  saveNoteById(noteId: string, notebookId?: string): Promise<SaveResult>;
}
