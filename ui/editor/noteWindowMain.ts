// The main window's side of its note windows: a new window gets the note's record, and a
// save there reloads the note here. (The key hand-over is the vault's: ui/vault/keyHandover.ts.)

import type { Release } from '../client/bridge';
import { createCoalescedRuns } from '../window/chain';
import type { AppStore } from '../state/store';
import { onWindowEvent, sendWindowEventTo } from '../window/windowEvents';
import { saveWindowOf } from '../storage/save';
import { noteKey } from '../storage/saveBase';

// The reloads under way, by store. A reload that lands while another is reading would count
// as an edit made here and make the later one keep the older body, so news that comes while
// one runs is taken by one more reload after it.
const reloads = new WeakMap<AppStore, ReturnType<typeof createCoalescedRuns>>();

/**
 * Reloads a note saved in another window, unless this window shows it with unsaved edits.
 * News that comes while the note is being reloaded is answered by one more reload after it.
 */
export function reloadNoteSavedElsewhere(store: AppStore, p: { notebookId: string; noteId: string } | null): Promise<void> {
  if (!p) return Promise.resolve();
  let runs = reloads.get(store);
  if (!runs) reloads.set(store, (runs = createCoalescedRuns()));
  return runs(noteKey(p.notebookId, p.noteId), () => reloadOnce(store, p));
}

async function reloadOnce(store: AppStore, p: { notebookId: string; noteId: string }): Promise<void> {
  const s = store.getState();
  if (s.selectedNotebookId !== p.notebookId) return;
  if (!s.notes.some((n) => n.id === p.noteId && n.notebookId === p.notebookId)) return;
  const shown = s.selectedNoteId === p.noteId;
  if (shown && s._getNoteSaveState(p.noteId, p.notebookId) !== 'saved') return;
  await s.reloadNoteFromDb(p.noteId);
  if (shown && store.getState().selectedNoteId === p.noteId) saveWindowOf(store).raiseEditorRefresh(p.noteId);
}

/** Starts the main window's note-window answers; resolves to their release. */
export async function startNoteWindowJoins(store: AppStore): Promise<Release> {
  const releases: Release[] = [];
  releases.push(
    await onWindowEvent('note-window-init', (p) => {
      if (!p) return;
      const s = store.getState();
      const note = s.notes.find((n) => n.id === p.noteId);
      if (note) void sendWindowEventTo(p.windowLabel, 'note-window-data', { ...note }).catch(() => undefined);
    }),
  );
  releases.push(
    await onWindowEvent(
      'note-window-updated',
      (p) => void reloadNoteSavedElsewhere(store, p).catch((err: unknown) => console.warn('[noteWindow] reload in main failed:', err)),
    ),
  );
  return () => {
    for (const r of releases.splice(0)) r();
  };
}
