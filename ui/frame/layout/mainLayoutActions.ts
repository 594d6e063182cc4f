// What the main window's list and sidebar ask of it beyond the store: a note's fields focused,
// a note opened in its own window, a new notebook selected, the targets of a bulk action.

import type { AppStore } from '../../state/store';
import type { NewNotebookFields } from '../../organise/NotebookSection';
import type { NoteEntry } from '../../state/noteEntry';
import { isEncryptedNotebook, type ListNotebook } from '../../storage/paging';
import { openNoteWindow } from '../../window/windows';
import type { MainView } from '../../window/mainView';

/** Focuses the shown title field of a note, the caret after its text; false while it is not drawn. */
export function focusNoteTitle(noteId: string): boolean {
  const field = document.querySelector<HTMLTextAreaElement>(
    `[data-testid=editor-body][data-note-id="${CSS.escape(noteId)}"] [data-testid=note-title]`,
  );
  if (!field || field.readOnly) return false;
  field.focus();
  field.setSelectionRange(field.value.length, field.value.length);
  return true;
}

/** A notebook made from the sidebar's form, then selected (its first database build runs there). */
export async function createAndSelectNotebook(store: AppStore, main: MainView, fields: NewNotebookFields): Promise<void> {
  const made = await store.getState().createNewNotebook(fields.name, fields.theme, fields.emoji, fields.coverColor);
  if (made) await main.selectNotebook(made.id);
}

/** Puts the caret at the start of a shown note's body and types `text` there as the user's input. */
export function focusNoteBody(noteId: string, text: string): void {
  const body = document.querySelector<HTMLElement>(
    `[data-testid=editor-body][data-note-id="${CSS.escape(noteId)}"] [data-testid=note-body] [contenteditable=true]`,
  );
  if (!body) return;
  body.focus();
  if (text !== '') document.execCommand('insertText', false, text);
}

/** A note window; its body is encrypted exactly when the notebook is encrypted and unlocked. */
export async function openInWindow(store: AppStore, note: NoteEntry): Promise<void> {
  const s = store.getState();
  const nb = (s.notebooks as ListNotebook[]).find((n) => n.id === note.notebookId);
  const encryptedUnlocked = !!nb && isEncryptedNotebook(nb) && s.isNotebookUnlocked(nb.id);
  await openNoteWindow(note, encryptedUnlocked).catch((err: unknown) => console.error('[layout] openNoteWindow failed:', err));
}

export function bulkTargets(listed: NoteEntry[], notebookId: string | null, folioId: string | null): string[] {
  return listed.filter((n) => n.notebookId === notebookId && (!folioId || n.memberFolioIds.includes(folioId))).map((n) => n.id);
}
