// The user's refresh of the selected notebook, and the refresh after an outside change,
// one at a time: the database is closed and opened again, the notes re-read, and the
// selected note reloaded only when that cannot drop edits the user has not saved yet.

import { addPendingConflicts } from '../../storage/saveConflictCopies';
import { saveWindowOf } from '../../storage/save';
import { checkNotebookRootState } from '../../client/errors';
import { reopenNotesDbAfterOutsideChange, type SelectedNotebook } from '../../client/notebookSelection';
import type { NonRevivableNote } from '../../client/rollbackCheck';
import { fs } from '../../client/shell';
import { framePorts } from '../../window/framePorts';
import type { LayoutPorts } from './layoutPorts';
import type { AppStore } from '../../state/store';
import { isEncryptedNotebook, type ListNotebook } from '../../storage/paging';
import type { NoteEntry } from '../../state/noteEntry';

export const REFRESH_REASON = 'handleRefreshNotes';

/** The save pipeline's part of a refresh; each does nothing until plugged in. */
export interface RefreshPorts {
  /** The note's next save compares with the database first. */
  markConflictCheck(noteId: string, notebookId: string): void;
  forceReloadChangedMaterializedNotes(exceptNoteId: string | null): Promise<void>;
}

const ports: RefreshPorts = {
  markConflictCheck: () => undefined,
  forceReloadChangedMaterializedNotes: async () => undefined,
};

export function setRefreshPorts(patch: Partial<RefreshPorts>): void {
  Object.assign(ports, patch);
}

const ignore = (p: Promise<unknown>) => p.catch(() => undefined);
const savedKey = (notebookId: string, noteId: string) => `${notebookId}::${noteId}`;

const own = (map: Record<string, string>, key: string) => (Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined);

/**
 * Unsaved: a body is loaded, a saved body is known, and the two differ; or a saved title is
 * known and the shown one differs (a title typed into a new note before its body).
 */
export function hasUnsavedEdits(store: AppStore, noteId: string, notebookId: string): boolean {
  // Keys the editor has taken in since it last reported count too.
  saveWindowOf(store).hooks.editorInput?.();
  const s = store.getState();
  const note = s.notes.find((n) => n.id === noteId && n.notebookId === notebookId);
  if (!note) return false;
  const key = savedKey(notebookId, noteId);
  const saved = own(s._savedContentMap, key);
  const savedTitle = own(s._savedTitleMap, key);
  return (note.content !== '' && saved !== undefined && note.content !== saved) || (savedTitle !== undefined && note.title !== savedTitle);
}

function selectedNotebook(store: AppStore, id: string): SelectedNotebook | null {
  const nb = (store.getState().notebooks as ListNotebook[]).find((n) => n.id === id);
  if (!nb) return null;
  const encrypted = isEncryptedNotebook(nb);
  return { id: nb.id, path: nb.path, encrypted, isDiary: nb.theme === 'diary', ext: encrypted ? '' : '.note' };
}

export function createNotebookRefresh(store: AppStore, onRunning: (running: boolean) => void) {
  let running = false;
  const pendingReopen = new Set<string>();
  const s = () => store.getState();

  const rootFs = { exists: (p: string) => fs.exists(p), mkdir: async (p: string) => void (await fs.mkdir(p)) };
  const writable = async (path: string) => (await checkNotebookRootState(rootFs, path)) !== 'not-writable';

  /** The reopen and the re-read; "pending" leaves the notebook for the next focus of the window. */
  async function reopen(notebookId: string, manual: boolean): Promise<boolean> {
    const nb = selectedNotebook(store, notebookId);
    if (!nb) return false;
    const locked = nb.encrypted && !s().isNotebookUnlocked(nb.id);
    if (locked) return true;
    let result: 'reopened' | 'reloaded' | 'pending';
    try {
      result = await reopenNotesDbAfterOutsideChange(nb, manual, {
        folderWritable: writable,
        rootErrorShown: (id) => s().errorAction?.kind === 'retryNotebookReload' && s().errorAction?.notebookId === id,
        reloadFully: async () => void (await s().selectNotebook(nb.id)),
        refresh: async () => undefined,
        addPendingConflicts: (notes: NonRevivableNote[]) => addPendingConflicts({ get: s, set: store.setState }, notes),
      });
    } catch {
      result = 'pending';
    }
    if (result === 'pending') {
      pendingReopen.add(notebookId);
      return false;
    }
    pendingReopen.delete(notebookId);
    if (s().selectedNotebookId !== notebookId) return false;
    // The re-read gives entries without bodies; the bodies already loaded stay (changed
    // ones are reloaded below), so that unsaved edits never leave the editor. So do titles
    // typed and not yet written. Both are taken from the entries as they are when the page
    // replaces them: whatever was typed while it was read stays, and the shown note never
    // goes without its body in between.
    // A title this window writes while the rows are read may be missing from them: the
    // database can answer the read before the write lands, and the answer reach the page
    // after the save has marked the title saved. Such a title is the window's own too:
    // its saved title changed after the read began, or a save of it was running then.
    const savedAtStart = s()._savedTitleMap;
    const saves = saveWindowOf(store);
    const savingAtStart = new Set(Object.keys(savedAtStart).filter((k) => saves.hasLiveSave(k)));
    const keep = (fresh: NoteEntry, held: NoteEntry): NoteEntry => {
      const k = savedKey(held.notebookId, held.id);
      const savedTitle = own(s()._savedTitleMap, k);
      const ownTitle =
        savedTitle !== undefined && (savedTitle !== held.title || savedTitle !== own(savedAtStart, k) || savingAtStart.has(k));
      const content = fresh.content === '' && held.content !== '' ? held.content : fresh.content;
      const title = ownTitle ? held.title : fresh.title;
      return content === fresh.content && title === fresh.title ? fresh : { ...fresh, content, title };
    };
    await s().refreshNotesBackground(notebookId, { keep });
    // A copy from another device may hold older view settings than those changed here.
    await ignore(s().reapplyViewSettingsAfterPull(notebookId));
    s().bumpExternalNotesDbChangeNonce();
    await ignore(s().refreshNotebooks());
    await ignore(framePorts.reconcileIndexes(notebookId, REFRESH_REASON));
    return true;
  }

  async function run(manual: boolean, notebookId: string | null): Promise<void> {
    if (running || !notebookId) return;
    running = true;
    onRunning(true);
    try {
      const noteId = s().selectedNoteId;
      const unsaved = noteId ? hasUnsavedEdits(store, noteId, notebookId) : false;
      if (noteId) ports.markConflictCheck(noteId, notebookId);
      if (!(await reopen(notebookId, manual))) return;
      // Edits typed while the database was reopened count as unsaved too.
      const keepShown = unsaved || (noteId !== null && hasUnsavedEdits(store, noteId, notebookId));
      await ignore(ports.forceReloadChangedMaterializedNotes(keepShown ? noteId : null));
      const stillSelected = noteId !== null && s().selectedNoteId === noteId;
      if (noteId && (!stillSelected || !keepShown)) {
        const reloaded = await s()
          .reloadNoteFromDb(noteId, { notNewer: 'retreatThenReplace' })
          .catch(() => undefined);
        // A body kept as it was (typed into meanwhile) is not shown again: the caret stays.
        if (reloaded !== 'kept-not-newer' && s().selectedNoteId === noteId) {
          const counters = s()._forceEditorRefresh;
          store.setState({ _forceEditorRefresh: { ...counters, [noteId]: (counters[noteId] ?? 0) + 1 } });
        }
      }
    } finally {
      running = false;
      onRunning(false);
      store.setState({ isLoadingNotes: false });
    }
  }

  return {
    get running() {
      return running;
    },
    pendingReopen,
    /** The user's refresh of the selected notebook; dropped while one runs. */
    refresh: () => run(true, s().selectedNotebookId),
    outsideChange: (notebookId: string) => run(false, notebookId),
    async retryPending() {
      const id = s().selectedNotebookId;
      if (id && pendingReopen.has(id)) await run(true, id);
    },
  };
}

export type NotebookRefresh = ReturnType<typeof createNotebookRefresh>;

/** The frame's refresh key, focus retry and outside-change refresh all go through `r`. */
export function notebookRefreshPorts(
  r: NotebookRefresh,
): Pick<LayoutPorts, 'refreshNotes' | 'retryPendingReopen' | 'reopenAfterOutsideChange'> {
  return {
    refreshNotes: () => void r.refresh(),
    retryPendingReopen: () => r.retryPending(),
    reopenAfterOutsideChange: (id) => r.outsideChange(id),
  };
}
