// The store side of copying a note into another notebook: the checks before it, the
// progress and cancel handle while a side is encrypted, the new record in the list, and the
// messages of the failures the copy names.

import { addPendingConflicts } from './saveConflictCopies';
import type { StoreApi } from 'zustand/vanilla';
import { checkNotebookWritable, type WriteGatePorts } from '../client/sessions';
import { normalizePath } from '../client/helpers';
import { NotebookRootUnverifiedError, classifyNotebookRootError } from '../client/errors';
import { translate } from '../i18n/translator';
import { thisWindow } from '../window/windowKind';
import type { AppState } from '../state/store';
import { isEncryptedNotebook, pagingServices, type ListNotebook } from './paging';
import {
  MoveCancelledError,
  NoteMountedError,
  ResourceMoveFailedError,
  ResourcePathInvalidError,
  ResourceScanIncompleteError,
  moveNoteToNotebook,
  type CopyNotebook,
} from './noteCopy';
import { saveWindowOf } from './save';
import { noteCountShown } from './noteCountShown';
import type { MoveNoteProgress } from '../state/records';
import { pageDialogs } from '../controls/PageQuestions';
export type { MoveNoteProgress };

export interface NoteCopyActions {
  /** Copies a note of the store into another notebook; failures it names are shown, others thrown. */
  moveNoteToNotebook(noteId: string, targetNotebookId: string): Promise<void>;
  /** Cancels the running copy (it stops before its next file). */
  cancelMoveNote(): void;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends NoteCopyActions {}
}

type Notebook = ListNotebook & { encryption?: { file_extension?: string | null } | null };

/** A listed notebook as the note copy takes it (the encrypted file extension included). */
export const copyNotebook = (nb: Notebook): CopyNotebook => ({
  id: nb.id,
  path: nb.path,
  isEncrypted: isEncryptedNotebook(nb),
  fileExtension: nb.encryption?.file_extension ?? null,
});

/** The message key (and its values) of a failure the copy names, or null for any other error. */
export function copyFailureMessage(err: unknown): { key: string; values?: Record<string, string> } | null {
  if (err instanceof NoteMountedError) return { key: 'note.winfsp_mounted_move_blocked' };
  if (err instanceof ResourceScanIncompleteError) return { key: 'note.move_blocked_resource_scan_incomplete' };
  if (err instanceof ResourceMoveFailedError) return { key: 'note.move_blocked_resource_copy_failed', values: { name: err.resourceName } };
  if (err instanceof ResourcePathInvalidError) return { key: 'note.move_blocked_resource_folder_invalid', values: { value: err.value } };
  return null;
}

/**
 * The text for an error the copy passes on to its caller: a destination folder the copy
 * refused (no database beside notes, missing, unverifiable) in the window's words, else the
 * error's own text.
 */
export function copyErrorText(err: unknown, language: string): string {
  const root = classifyNotebookRootError(err);
  if (root !== null) {
    const reason = err instanceof NotebookRootUnverifiedError ? err.reason : null;
    return translate(
      language,
      reason === 'notes-db-absent'
        ? 'error.notesDbNotFound'
        : root === 'missing'
          ? 'error.notebookFolderIncomplete'
          : 'error.notesDbWriteUnverifiable',
    );
  }
  return err instanceof Error ? err.message : String(err);
}

/**
 * Looks for sync-tool copies of the notebook's database after notes were copied into it and
 * adds the notes found there to the pending conflicts; a failed scan is left for the next save.
 */
export async function scanConflictsAfterCopy(api: StoreApi<AppState>, nb: Notebook): Promise<void> {
  try {
    const found = await saveWindowOf(api).conflictCopies.scan(nb);
    addPendingConflicts({ get: api.getState, set: api.setState }, found);
  } catch {
    // the scan runs again with the next save
  }
}

export function noteCopyActions(api: StoreApi<AppState>): NoteCopyActions {
  const get = api.getState;
  const set = (patch: Partial<AppState>) => api.setState(patch);
  const notebookOf = (id: string) => (get().notebooks as Notebook[]).find((nb) => nb.id === id);
  const unlocked = (id: string) => Object.prototype.hasOwnProperty.call(get().unlockedKeys, id);
  const gatePorts: WriteGatePorts = {
    readOnlyVersion: (id) => (id === null ? null : get().readOnlyFutureVersionByNotebook[id]),
    notebook: (id, path) => {
      const nb = (get().notebooks as Notebook[]).find((x) => (id !== null ? x.id === id : normalizePath(x.path) === path));
      return nb ? { encrypted: isEncryptedNotebook(nb), unlocked: unlocked(nb.id) } : null;
    },
    showError: (key) => set({ error: translate(get().appLanguage, key) }),
  };

  /** The main window shows a message in its banner; the other windows as a notice in their page. */
  function report(text: string): void {
    if (thisWindow().kind === 'main') set({ error: text });
    else void pageDialogs.message(text, { title: 'Quillmar' }).catch(() => undefined);
  }

  return {
    async moveNoteToNotebook(noteId, targetNotebookId) {
      saveWindowOf(api).hooks.editorFlush?.();
      const s = get();
      const note = s.notes.find((n) => n.id === noteId);
      const from = note ? notebookOf(note.notebookId) : undefined;
      const to = notebookOf(targetNotebookId);
      if (!note || !s.vaultPath || !from || !to) return;
      if (!(await checkNotebookWritable(from.path, from.id, { mode: 'futureOnly' }, gatePorts))) return;
      if (!(await checkNotebookWritable(to.path, to.id, { mode: 'futureOnly' }, gatePorts))) return;
      const source = copyNotebook(from);
      const target = copyNotebook(to);
      let controller: AbortController | null = null;
      if (source.isEncrypted || target.isEncrypted) {
        controller = new AbortController();
        set({ moveNoteProgress: { current: 0, total: 0 } satisfies MoveNoteProgress, _moveNoteAbortController: controller });
      }
      const progress = controller
        ? (current: number, total: number, fileName: string) =>
            set({ moveNoteProgress: { current, total, fileName } satisfies MoveNoteProgress })
        : null;
      const clear = () => {
        if (controller && get()._moveNoteAbortController === controller) set({ moveNoteProgress: null, _moveNoteAbortController: null });
      };
      try {
        const made = await moveNoteToNotebook(note, source, target, s.vaultPath, progress, controller?.signal ?? null);
        clear();
        if (get().selectedNotebookId === to.id) set({ notes: [made, ...get().notes] });
        noteCountShown(api).changed(to, 1);
        const paging = pagingServices(api);
        paging.invalidateFullLoad(from.id);
        paging.invalidateFullLoad(to.id);
        if (!target.isEncrypted || unlocked(to.id)) await scanConflictsAfterCopy(api, to);
      } catch (err) {
        clear();
        if (err instanceof MoveCancelledError) return;
        const message = copyFailureMessage(err);
        if (!message) throw err;
        report(translate(get().appLanguage, message.key, message.values));
      }
    },

    cancelMoveNote() {
      get()._moveNoteAbortController?.abort();
    },
  };
}
