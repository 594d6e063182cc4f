// Where the Markdown exports start from the main window: the note list's selection and the
// sidebar's notebook menu. The export modules (and the converter they carry) load only when
// an export actually runs.

import type { AppStore } from '../state/store';
import { translate } from '../i18n/translator';
import { loadNotesFromDb, type NoteEntry } from '../state/noteEntry';
import { isEncryptedNotebook, pagingServices } from '../storage/paging';

/** Exports notes of one notebook with that notebook's folios and unlock state. */
export async function exportNotesOfNotebook(store: AppStore, notebookId: string, notes: readonly NoteEntry[]): Promise<void> {
  const st = store.getState();
  const nb = st.notebooks.find((n) => n.id === notebookId);
  if (!nb) return;
  const folios = st.folios.filter((f) => f.notebookId === nb.id).map((f) => ({ id: f.id, name: f.name }));
  const unlocked = !isEncryptedNotebook(nb) || st.isNotebookUnlocked(nb.id);
  const { exportFullNotebook } = await import('./exportNotebook');
  await exportFullNotebook(notes, nb, folios, st.appLanguage, { notebookPath: nb.path, notebookUnlocked: unlocked });
}

/**
 * Every note of a notebook: the selected one through the store's full load, another one
 * read from its database. Null (with the error shown) when they could not be read.
 */
export async function allNotesForExport(store: AppStore, notebookId: string): Promise<NoteEntry[] | null> {
  const st = store.getState();
  const nb = st.notebooks.find((n) => n.id === notebookId);
  if (!nb) return null;
  let notes: NoteEntry[] | null;
  if (st.selectedNotebookId === nb.id) {
    const loaded = await pagingServices(store).promoteCurrentNotebookToFullLoad();
    notes = loaded ? store.getState().notes.filter((n) => n.notebookId === nb.id) : null;
  } else {
    const encrypted = isEncryptedNotebook(nb);
    const key = encrypted ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' };
    notes = await loadNotesFromDb(nb.path, nb.id, { ...key, isEncrypted: encrypted, skipNoteinfo: true, deriveThumbnails: false }).catch(
      (err: unknown) => (console.warn('[export] notes not read:', err), null),
    );
  }
  if (notes === null) store.getState().setError(translate(store.getState().appLanguage, 'notelist.bulk_load_failed'));
  return notes;
}
