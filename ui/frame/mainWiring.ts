// The main window plugs the routines that exist into the frame's ports, and starts what
// only the main window runs: the note-count write-back and the preservation hold listener.

import type { Release } from '../client/bridge';
import { grantRepairOverride } from '../client/dbRepair';
import { startNoteCountWriteBack } from '../client/noteCount';
import { notesDbClose, startPreserveHoldListener } from '../client/sessions';
import type { Notebook } from '../vault/registry';
import { saveWindowOf } from '../storage/save';
import { noteKey } from '../storage/saveBase';
import { notesDbCheckpoint } from '../client/commands';
import { waitEncryptedResourceWrites } from '../storage/resourceList';
import { focusInEditor, type FramePorts, type NoteSaveState, type RescueResult } from '../window/framePorts';
import type { AppStore } from '../state/store';

const EXIT_SAVE_ROUNDS = 3;

/** The listed notebooks that are plain or unlocked in this window: the ones whose database may be open. */
export function openableNotebookPaths(notebooks: readonly Notebook[], unlocked: (id: string) => boolean): string[] {
  return notebooks.filter((n) => !n.isLocked || unlocked(n.id)).map((n) => n.path);
}

type MainSavePortName =
  | 'saveCurrentNote'
  | 'currentNoteSaveState'
  | 'hasUnsavedEdits'
  | 'selectedNote'
  | 'rescueCurrentBody'
  | 'commitSourceDraft'
  | 'keyRevoked'
  | 'waitEncryptedResourceWrites'
  | 'refreshNotebooks'
  | 'reloadNotebook'
  | 'grantRepairOverride'
  | 'checkpointNotebook'
  | 'closeNotebook'
  | 'openNotebookPaths'
  | 'notebookIds'
  | 'focusInEditor';

/** The main window's answers about its shown note, its notebooks and their databases. */
export function mainSavePorts(store: AppStore): Pick<FramePorts, MainSavePortName> {
  const notebooks = () => store.getState().notebooks;
  const shownNote = () => {
    const s = store.getState();
    return s.notes.find((n) => n.id === s.selectedNoteId && n.notebookId === s.selectedNotebookId) ?? null;
  };
  const saveState = (): NoteSaveState => {
    const note = shownNote();
    return note ? store.getState()._getNoteSaveState(note.id, note.notebookId) : 'saved';
  };
  return {
    // The exit saves the shown note and asks for its state before the window goes. A save
    // still running (a timed one) ends first, so that the last one starts from what it wrote.
    // On a busy machine another save can start meanwhile, or the last typing reach the store
    // only then: the note is saved again until nothing is left, a few rounds at most (the
    // first round always runs, since it also takes what the editor has not handed over).
    saveCurrentNote: async () => {
      for (let round = 0; round === 0 || (round < EXIT_SAVE_ROUNDS && saveState() !== 'saved'); round++) {
        const note = shownNote();
        const key = note ? noteKey(note.notebookId, note.id) : null;
        if (key) await saveWindowOf(store).waitForSaves(key);
        await store.getState().saveCurrentNote();
        if (key) await saveWindowOf(store).waitForSaves(key);
      }
    },
    currentNoteSaveState: async () => saveState(),
    hasUnsavedEdits: async () => saveState() !== 'saved',
    selectedNote: () => ({ noteId: store.getState().selectedNoteId, notebookId: store.getState().selectedNotebookId }),
    rescueCurrentBody: async (): Promise<RescueResult[]> => {
      const note = shownNote();
      if (!note) return [];
      const kept = await store.getState().ensureSavedOrRescueDetailed(note, { silent: true });
      if (kept.state === 'titleOnly') return [{ kind: 'titleOnly', title: note.title, notebookId: note.notebookId }];
      return kept.result && kept.result !== 'empty' ? [{ kind: kept.result, title: note.title, notebookId: note.notebookId }] : [];
    },
    refreshNotebooks: () => store.getState().refreshNotebooks(),
    reloadNotebook: (id) => store.getState().selectNotebook(id),
    grantRepairOverride: (id) => grantRepairOverride(id),
    closeNotebook: (path) => notesDbClose(path),
    openNotebookPaths: () => openableNotebookPaths(notebooks(), (id) => store.getState().isNotebookUnlocked(id)),
    notebookIds: () => notebooks().map((n) => n.id),
    // The editor hands a source draft over before the gate's save; the main window's key is its own.
    commitSourceDraft: async () => saveWindowOf(store).hooks.editorFlush?.(),
    keyRevoked: () => false,
    // The shown notebook's images and lists still being written.
    waitEncryptedResourceWrites: async (ms) => {
      const nb = notebooks().find((n) => n.id === store.getState().selectedNotebookId);
      if (nb) await waitEncryptedResourceWrites(nb.path, ms);
    },
    checkpointNotebook: async (path) => void (await notesDbCheckpoint(path)),
    focusInEditor: () => focusInEditor(),
  };
}

/** Starts the main window's background listeners; resolves to their release. */
export async function startMainListeners(): Promise<Release> {
  const releaseCounts = await startNoteCountWriteBack();
  // The hold listener runs for the page's life; a failed start leaves holds answered at once.
  await startPreserveHoldListener().catch((err: unknown) => console.error('[frame] hold listener not started:', err));
  return releaseCounts;
}
