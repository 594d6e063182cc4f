// The main window's side of the compact windows: opening one for a diary notebook, and
// taking in the posts and edits they report.

import type { Release } from '../client/bridge';
import { markNotesDbWritten } from '../client/commands';
import { markNoteCountDirty } from '../client/noteCount';
import type { AppStore } from '../state/store';
import { openCompactWindow } from '../window/windows';
import { onWindowEvent } from '../window/windowEvents';
import type { NoteEntry } from '../state/noteEntry';
import { findNotebook, isEncryptedNotebook, type ListNotebook } from '../storage/paging';

/** Opens (or brings forward) the compact window of a notebook; a locked encrypted one opens write-only. */
export function openDiaryCompactWindow(store: AppStore, nb: ListNotebook): Promise<void> {
  const encrypted = isEncryptedNotebook(nb);
  return openCompactWindow({ id: nb.id, name: nb.name ?? '', theme: nb.theme ?? 'default', encrypted, locked: encrypted && !store.getState().isNotebookUnlocked(nb.id) }).catch((err: unknown) =>
    console.error('[diary] compact window not opened:', err),
  );
}

export interface CompactNoteRef {
  notebookId: string;
  noteId: string;
}

type Heard = (notebookId: string) => void;
const heard = new Set<Heard>();

/**
 * Hears each post or edit that a compact window reported (written through this program, so no
 * outside change is told): the diary view reads its calendar, and with it its stats, again.
 */
export function onCompactNoteWritten(l: Heard): () => void {
  heard.add(l);
  return () => void heard.delete(l);
}
const tell = (notebookId: string) => heard.forEach((l) => l(notebookId));

const hasNote = (store: AppStore, p: CompactNoteRef) => (store.getState().notes as NoteEntry[]).some((n) => n.id === p.noteId && n.notebookId === p.notebookId);

/**
 * A post made in a compact window. It was written through this program, so the main window
 * marks the write as its own (as it does before its own saves) and the notebook's count as
 * stale; when the notebook is shown here the note is taken in from its row, theme included.
 */
export async function takeCompactPost(store: AppStore, p: CompactNoteRef): Promise<void> {
  const s = () => store.getState();
  await markNotesDbWritten().catch(() => undefined);
  const nb = findNotebook(store, p.notebookId);
  if (nb) markNoteCountDirty(nb.path);
  if (s().selectedNotebookId !== p.notebookId) return;
  if (!hasNote(store, p)) await s().insertNoteFromDbById(p.noteId, p.notebookId);
  await s().reloadNoteFromDb(p.noteId, { reloadResources: true });
  tell(p.notebookId);
}

/** A post or an edit made in a compact window: the note is read again when its notebook is shown here. */
export async function startCompactNoteListeners(store: AppStore): Promise<Release> {
  const releases = [
    await onWindowEvent('compact-note-created', (p) => {
      if (!p) return;
      void takeCompactPost(store, p).catch((err: unknown) => console.warn('[diary] posted note not taken in:', err));
    }),
    await onWindowEvent('compact-note-updated', (p) => {
      if (!p || !hasNote(store, p)) return;
      void store
        .getState()
        .reloadNoteFromDb(p.noteId, { reloadResources: true })
        .then(() => tell(p.notebookId))
        .catch((err: unknown) => console.warn('[diary] edited note not read again:', err));
    }),
  ];
  return () => releases.forEach((r) => r());
}
