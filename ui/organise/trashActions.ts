// The store actions of the trash: the move of a note into it (plugged into the note actions),
// loading and masking its entries, restoring notes and notebooks, deleting for good and
// emptying it.

import { setNoteTrashMover } from '../storage/noteActions';
import type { AppState, AppStore } from '../frame/store';
import { isEncryptedNotebook, type ListNotebook } from './paging';
import type { NoteEntry } from './noteEntry';
import { moveNoteToTrash, type TrashNotebook } from './trashMoveNote';

export interface TrashActions {
  /** Moves one note of a notebook into the trash (the note list's delete goes through it). */
  _moveNoteToTrash(notebook: ListNotebook, note: NoteEntry): Promise<void>;
}

/** The notebook as the trash's storage reads it. */
export function trashNotebookOf(state: Pick<AppState, 'isNotebookUnlocked'>, nb: ListNotebook): TrashNotebook {
  const encrypted = isEncryptedNotebook(nb);
  const ext = (nb as { encryption?: { file_extension?: unknown } }).encryption?.file_extension;
  return { id: nb.id, path: nb.path, isEncrypted: encrypted, fileExtension: typeof ext === 'string' ? ext : null, unlocked: !encrypted || state.isNotebookUnlocked(nb.id) };
}

export function trashActions(store: AppStore): TrashActions {
  const get = () => store.getState();
  const actions: TrashActions = {
    async _moveNoteToTrash(nb, note) {
      const vaultPath = get().vaultPath;
      if (!vaultPath) throw new Error('vault_not_open');
      await moveNoteToTrash(vaultPath, trashNotebookOf(get(), nb), note);
    },
  };
  setNoteTrashMover((nb, note) => store.getState()._moveNoteToTrash(nb, note));
  return actions;
}
