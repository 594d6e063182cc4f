// The main window's side of the compact windows: opening one for a diary notebook, and
// taking in the posts and edits they report.

import type { Release } from '../client/bridge';
import type { AppStore } from '../frame/store';
import { openCompactWindow } from '../frame/windows';
import { onWindowEvent } from '../frame/windowEvents';
import type { NoteEntry } from './noteEntry';
import { isEncryptedNotebook, type ListNotebook } from './paging';

/** Opens (or brings forward) the compact window of a notebook; a locked encrypted one opens write-only. */
export function openDiaryCompactWindow(store: AppStore, nb: ListNotebook): Promise<void> {
  const encrypted = isEncryptedNotebook(nb);
  return openCompactWindow({ id: nb.id, name: nb.name ?? '', theme: nb.theme ?? 'default', encrypted, locked: encrypted && !store.getState().isNotebookUnlocked(nb.id) }).catch((err: unknown) =>
    console.error('[diary] compact window not opened:', err),
  );
}

/** A post or an edit made in a compact window: the note is read again when its notebook is shown here. */
export async function startCompactNoteListeners(store: AppStore): Promise<Release> {
  const s = () => store.getState();
  const has = (noteId: string, notebookId: string) => (s().notes as NoteEntry[]).some((n) => n.id === noteId && n.notebookId === notebookId);
  const releases = [
    await onWindowEvent('compact-note-created', (p) => {
      if (!p || s().selectedNotebookId !== p.notebookId) return;
      void (async () => {
        if (!has(p.noteId, p.notebookId)) await s().insertNoteFromDbById(p.noteId, p.notebookId);
        await s().reloadNoteFromDb(p.noteId, { reloadResources: true });
      })().catch((err: unknown) => console.warn('[diary] posted note not taken in:', err));
    }),
    await onWindowEvent('compact-note-updated', (p) => {
      if (!p || !has(p.noteId, p.notebookId)) return;
      void s()
        .reloadNoteFromDb(p.noteId, { reloadResources: true })
        .catch((err: unknown) => console.warn('[diary] edited note not read again:', err));
    }),
  ];
  return () => releases.forEach((r) => r());
}
