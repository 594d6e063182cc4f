// The main window's side of the compact windows: opening one for a diary notebook, and
// taking in the posts and edits they report.

import type { Release } from '../client/bridge';
import { markNotesDbWritten } from '../client/commands';
import { listenBackend } from '../client/events';
import { markNoteCountDirty } from '../client/noteCount';
import type { AppStore } from '../state/store';
import { openCompactWindow } from '../window/windows';
import { onWindowEvent } from '../window/windowEvents';
import type { NoteEntry } from '../state/noteEntry';
import { findNotebook, isEncryptedNotebook, type ListNotebook } from '../storage/paging';

/** Opens (or brings forward) the compact window of a notebook; a locked encrypted one opens write-only. */
export function openDiaryCompactWindow(store: AppStore, nb: ListNotebook): Promise<void> {
  const encrypted = isEncryptedNotebook(nb);
  return openCompactWindow({
    id: nb.id,
    name: nb.name ?? '',
    theme: nb.theme ?? 'default',
    encrypted,
    locked: encrypted && !store.getState().isNotebookUnlocked(nb.id),
  }).catch((err: unknown) => console.error('[diary] compact window not opened:', err));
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

const hasNote = (store: AppStore, p: CompactNoteRef) =>
  (store.getState().notes as NoteEntry[]).some((n) => n.id === p.noteId && n.notebookId === p.notebookId);

/** Posts of each notebook that could not be read in yet: tried again at the next notice of it. */
const missed = new Map<string, Set<string>>();

function missedOf(notebookId: string): Set<string> {
  let set = missed.get(notebookId);
  if (!set) missed.set(notebookId, (set = new Set()));
  return set;
}

/** Reads the post into the store; true once it is there (or no longer wanted here). */
async function readIn(store: AppStore, p: CompactNoteRef): Promise<boolean> {
  const s = () => store.getState();
  if (s().selectedNotebookId !== p.notebookId) return true;
  if (!hasNote(store, p)) await s().insertNoteFromDbById(p.noteId, p.notebookId);
  if (s().selectedNotebookId !== p.notebookId) return true;
  if (!hasNote(store, p)) throw new Error(`note ${p.noteId} not read`);
  await s().reloadNoteFromDb(p.noteId, { reloadResources: true });
  return true;
}

/**
 * Takes one post in: a failed read (the database closed by another window between this
 * window's open and its read, say) is tried once more at once, which opens the database
 * again; a post still not read waits for the next notice of its notebook.
 */
async function takeIn(store: AppStore, p: CompactNoteRef): Promise<boolean> {
  for (let tries = 2; ; tries--) {
    try {
      await readIn(store, p);
      missed.get(p.notebookId)?.delete(p.noteId);
      return true;
    } catch (err) {
      if (tries > 1) continue;
      console.warn(`[diary] posted note ${p.noteId} not taken in yet:`, err);
      missedOf(p.notebookId).add(p.noteId);
      return false;
    }
  }
}

/** The posts of the notebook not read in before, tried again; true when some were. */
async function takeMissed(store: AppStore, notebookId: string): Promise<boolean> {
  const ids = [...(missed.get(notebookId) ?? [])];
  let any = false;
  for (const noteId of ids) if (await takeIn(store, { notebookId, noteId })) any = true;
  return any;
}

/**
 * A post made in a compact window. It was written through this program, so the main window
 * marks the write as its own (as it does before its own saves) and the notebook's count as
 * stale; when the notebook is shown here the note is taken in from its row, theme included,
 * with any post of the notebook whose read had failed before.
 */
export async function takeCompactPost(store: AppStore, p: CompactNoteRef): Promise<void> {
  await markNotesDbWritten().catch(() => undefined);
  const nb = findNotebook(store, p.notebookId);
  if (nb) markNoteCountDirty(nb.path);
  if (store.getState().selectedNotebookId !== p.notebookId) return;
  const before = await takeMissed(store, p.notebookId);
  if ((await takeIn(store, p)) || before) tell(p.notebookId);
}

/** Any notice of the notebook (an edit, an outside change): the posts not read in before are tried again. */
export async function retakeMissedPosts(store: AppStore, notebookId: string): Promise<void> {
  if (store.getState().selectedNotebookId !== notebookId || !missed.get(notebookId)?.size) return;
  if (await takeMissed(store, notebookId)) tell(notebookId);
}

/**
 * A post or an edit made in a compact window: the note is read again when its notebook is
 * shown here; each notice of the notebook also tries again the posts not read in before.
 */
export async function startCompactNoteListeners(store: AppStore): Promise<Release> {
  const releases = [
    await onWindowEvent('compact-note-created', (p) => {
      if (!p) return;
      void takeCompactPost(store, p).catch((err: unknown) => console.warn('[diary] posted note not taken in:', err));
    }),
    await onWindowEvent('compact-note-updated', (p) => {
      if (!p) return;
      void retakeMissedPosts(store, p.notebookId);
      if (!hasNote(store, p)) return;
      void store
        .getState()
        .reloadNoteFromDb(p.noteId, { reloadResources: true })
        .then(() => tell(p.notebookId))
        .catch((err: unknown) => console.warn('[diary] edited note not read again:', err));
    }),
    await listenBackend('external-notes-db-changed', (p) => {
      if (p?.notebookId) void retakeMissedPosts(store, p.notebookId);
    }),
  ];
  return () => releases.forEach((r) => r());
}
