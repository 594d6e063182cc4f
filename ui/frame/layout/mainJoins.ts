// What the main window joins once its view exists: the mirror reconciles on focus, every
// minute and after each notebook selection; the remembered notebook and note; the refresh
// gate and the save pipeline's part of a refresh; the folio membership actions.

import { whenNotebookOpened } from '../../client/notebookSelection';
import { saveLastActiveNotebookId, saveLastSessionNote } from '../../client/vaultPrefs';
import { folioMirrorSelectionSteps, wireFolioMirrorRestore } from '../../storage/folioMirrorWiring';
import { listWindowPorts, plugListPorts } from '../../organise/listPorts';
import { saveWindowOf } from '../../storage/save';
import { noteKey } from '../../storage/saveBase';
import type { LayoutPorts } from './layoutPorts';
import type { AppState, AppStore } from '../../state/store';
import { setRefreshPorts } from './manualRefresh';
import type { MainView } from '../../window/mainView';
import { manualRefreshAllowed } from '../../window/refreshGate';

export const SELECT_REASON = 'selectNotebook';

/** Pins, order and metadata of one notebook, each failure left to the next occasion. */
export async function reconcileAll(store: AppStore, notebookId: string, reason: string): Promise<void> {
  // A notebook being opened (a new one gets its database then) is reconciled once it is open.
  const path = (store.getState().notebooks as { id: string; path: string }[]).find((n) => n.id === notebookId)?.path;
  if (path) await whenNotebookOpened(path);
  const s = store.getState();
  const quiet = (p: Promise<void>) => p.catch(() => undefined);
  return Promise.all([
    quiet(s.reconcilePinsForNotebook(notebookId, { reason })),
    quiet(s.reconcileOrderForNotebook(notebookId, { reason })),
    quiet(s.reconcileMetaForNotebook(notebookId, { reason })),
  ]).then(() => undefined);
}

export interface SelectionWrites {
  saveLastActiveNotebookId(id: string): Promise<void>;
  saveLastSessionNote(notebookId: string, noteId: string): Promise<void>;
}

const prefsWrites: SelectionWrites = { saveLastActiveNotebookId, saveLastSessionNote: (nb, note) => saveLastSessionNote(nb, note) };

/**
 * Follows the selection: a selected notebook is remembered as the last active one and, once
 * its notes are loaded, reconciled from its mirrors; a selected note is remembered for its
 * notebook. Resolves to the unsubscribe.
 */
export function followSelection(store: AppStore, writes: SelectionWrites = prefsWrites): () => void {
  const quiet = (p: Promise<void>) => void p.catch((err: unknown) => console.warn('[selection] preference not written:', err));
  let waiting: string | null = store.getState().selectedNotebookId;
  const settle = (s: AppState) => {
    if (waiting === null || s.selectedNotebookId !== waiting || s.isLoadingNotes) return;
    const id = waiting;
    waiting = null;
    // Folios come back from their mirror first, so that pins and orders find them.
    void folioMirrorSelectionSteps(store, id)
      .catch(() => undefined)
      .then(() => reconcileAll(store, id, SELECT_REASON));
  };
  settle(store.getState());
  return store.subscribe((s, before) => {
    const nbId = s.selectedNotebookId;
    if (nbId !== before.selectedNotebookId) {
      waiting = nbId;
      if (nbId) quiet(writes.saveLastActiveNotebookId(nbId));
    }
    settle(s);
    const noteId = s.selectedNoteId;
    if (!nbId || !noteId || (noteId === before.selectedNoteId && nbId === before.selectedNotebookId)) return;
    if (!(s.notes as { id: string; notebookId: string }[]).some((n) => n.id === noteId && n.notebookId === nbId)) return;
    if (s.lastSession[nbId]?.noteId !== noteId)
      store.setState({ lastSession: { ...s.lastSession, [nbId]: { ...s.lastSession[nbId], noteId } } });
    quiet(writes.saveLastSessionNote(nbId, noteId));
  });
}

type ChangedReload = { forceReloadChangedMaterializedNotes?(options: { excludeDirtyNoteId: string | null }): Promise<unknown> };

/** The layout's answers to the frame's reconcile and its refresh gate. */
export function mainJoinPorts(store: AppStore, main: MainView): Pick<LayoutPorts, 'reconcileIndexes' | 'refreshNotesAllowed'> {
  return {
    reconcileIndexes: (id, reason) => reconcileAll(store, id, reason),
    refreshNotesAllowed: () => manualRefreshAllowed(store.getState(), main.view.getState()),
  };
}

/** Plugs the main window's other ports; resolves to what undoes the listeners. */
export function joinMainWindow(store: AppStore): () => void {
  // Every list port of the main window, in one call: a part left out does not compile.
  plugListPorts({
    ...listWindowPorts(),
    reconcileOrderForNotebook: (id, options) => store.getState().reconcileOrderForNotebook(id, options),
  });
  wireFolioMirrorRestore(store);
  setRefreshPorts({
    markConflictCheck: (noteId, notebookId) => void saveWindowOf(store).forcedCheck.add(noteKey(notebookId, noteId)),
    // The body module's reload of changed notes, once it has one.
    forceReloadChangedMaterializedNotes: async (exceptNoteId) =>
      void (await (store.getState() as ChangedReload).forceReloadChangedMaterializedNotes?.({ excludeDirtyNoteId: exceptNoteId })),
  });
  const unfollow = followSelection(store);
  const typed = () => store.getState().setInputActivity();
  if (typeof window !== 'undefined') window.addEventListener('keydown', typed, true);
  return () => {
    unfollow();
    if (typeof window !== 'undefined') window.removeEventListener('keydown', typed, true);
  };
}
