// The follow-ups a window's saves hand to other parts of the interface: the title and tag
// records of the meta index, the plain thumbnail made after a save, the note count, and
// where a note trashed in the notebook now lies in the vault trash.

import { notesDbLoadTrashedMeta } from '../client/commands';
import { joinPath } from '../client/helpers';
import { recordMetaIndexField } from '../client/indexFiles';
import { markNoteCountDirty } from '../client/noteCount';
import { fs } from '../client/shell';
import { makePlainThumbnailAfterSave } from '../client/thumbnails';
import type { NoteEntry } from '../state/noteEntry';
import type { ConflictCopyScanner, TrashedNoteLookup } from './saveConflictCopies';
import type { SaveNoteEntry, StorageSaveContext } from './saveStorage';
import type { SaveNotebook, SaveWindowPort } from './saveWindowPort';

/** What the follow-ups reach of a window's save state. */
export interface SaveHooksTarget extends Pick<SaveWindowPort, 'store' | 'findNote'> {
  hooks: { storage?: Pick<StorageSaveContext, 'recordMeta' | 'startPlainThumbnail'> };
  readonly conflictCopies: Pick<ConflictCopyScanner, 'trashedNoteLookup' | 'markNoteCountDirty'>;
  patchNote(note: SaveNoteEntry, patch: Partial<NoteEntry>): void;
}

const baseName = (path: string) => path.replace(/\/+$/, '').split('/').pop() ?? '';

/**
 * The time a trash folder name carries for this note, or null when the name is not one of
 * the note's: "<note>_<ms>" (plain), "enc_<notebook folder>_<note>_<ms>" or the older
 * "enc_<note>_<ms>" (encrypted); a taken name may carry "_" and 8 more characters.
 */
export function trashEntryTime(name: string, noteId: string, notebookFolder: string, encrypted: boolean): number | null {
  const stems = encrypted ? [`enc_${notebookFolder}_${noteId}_`, `enc_${noteId}_`] : [`${noteId}_`];
  for (const stem of stems) {
    if (!name.startsWith(stem)) continue;
    const m = /^(\d{13})(?:_[A-Za-z0-9_-]{8})?$/.exec(name.slice(stem.length));
    if (m) return Number(m[1]);
  }
  return null;
}

/** The trash lookup: the note's entry in `<vault>/.trash` whose time is nearest its `trashed_at`. */
export function vaultTrashLookup(vaultPath: () => string | null): TrashedNoteLookup {
  return async (nb: SaveNotebook, noteId: string) => {
    const encrypted = nb.encryption !== undefined && nb.encryption !== null;
    if (encrypted && !nb.id) return { reason: 'encrypted-no-notebook-id' };
    const vault = vaultPath();
    if (!vault) return { reason: 'no-vault-path' };
    const key = encrypted ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' };
    const trashedAt = (await notesDbLoadTrashedMeta(nb.path, key)).find((m) => m.id === noteId)?.trashed_at;
    if (typeof trashedAt !== 'number') return { reason: 'no-trashed-at' };
    const trash = joinPath(vault, '.trash');
    let entries: { name: string; isDirectory: boolean }[];
    try {
      entries = await fs.readDir(trash);
    } catch {
      return { reason: 'trash-list-failed' };
    }
    let best: { name: string; gap: number } | null = null;
    for (const e of entries) {
      if (!e.isDirectory) continue;
      const at = trashEntryTime(e.name, noteId, baseName(nb.path), encrypted);
      if (at === null) continue;
      const gap = Math.abs(at - trashedAt);
      if (!best || gap < best.gap) best = { name: e.name, gap };
    }
    return best ? { folder: joinPath(trash, best.name) } : { reason: 'not-found' };
  };
}

/** The storage follow-ups of a window's saves. */
export function storageHooks(w: SaveHooksTarget): Pick<StorageSaveContext, 'recordMeta' | 'startPlainThumbnail'> {
  // The title each note's last save recorded, by notebook path and note id: a later save of
  // the same title (a save of typed body text) leaves the meta index alone, where it would
  // read the whole index only to find nothing to change.
  const recordedTitles = new Map<string, string>();
  return {
    recordMeta: async (notebookPath: string, note: SaveNoteEntry, withTags: boolean, notebookId: string | null) => {
      const encrypted = notebookId !== null;
      const key = `${notebookPath}\0${note.id}`;
      const titleKnown = recordedTitles.get(key) === note.title;
      recordedTitles.set(key, note.title);
      if (!titleKnown) recordMetaIndexField(notebookPath, encrypted, { noteId: note.id, field: 'title', value: note.title }, notebookId);
      if (withTags)
        recordMetaIndexField(
          notebookPath,
          encrypted,
          { noteId: note.id, field: 'tags', value: JSON.stringify(note.tags ?? []) },
          notebookId,
        );
    },
    startPlainThumbnail: (notebookPath: string, note: SaveNoteEntry, _imageSrc: string, isLatestSave: () => boolean) => {
      void makePlainThumbnailAfterSave(
        notebookPath,
        { id: note.id, folderPath: note.path, thumbnailSrc: note.thumbnailSrc ?? null, body: note.content },
        {
          isLatestSave,
          currentThumbnail: () => w.findNote(note.id, note.notebookId)?.thumbnailSrc,
          setStoreThumbnail: (path) => {
            const now = w.findNote(note.id, note.notebookId);
            if (now) w.patchNote(now, { thumbnailSrc: path });
          },
        },
      );
    },
  };
}

/** Plugs the follow-ups into a window's save pipeline. */
export function installSaveHooks(w: SaveHooksTarget): void {
  w.hooks.storage = storageHooks(w);
  w.conflictCopies.trashedNoteLookup = vaultTrashLookup(() => w.store.get().vaultPath);
  w.conflictCopies.markNoteCountDirty = markNoteCountDirty;
}
