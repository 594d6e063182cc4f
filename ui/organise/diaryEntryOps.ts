// What either window does to one diary entry: edit its text and images, reply to it, delete
// a reply, delete it, and change its labels. Every change loads the note's body first,
// rewrites the one block, and saves the note through the save pipeline (a save that fails
// goes to the rescue); a note with a single block is deleted into the trash as a whole.

import type { AppStore } from '../frame/store';
import { translate } from '../frame/i18n/translator';
import { saveWindowOf } from '../storage/save';
import {
  appendComment,
  blockImageSrcs,
  changeBlockLabels,
  commentParagraph,
  parseEntryId,
  rebuiltBlock,
  removeBlock,
  removeComment,
  replaceBlock,
  splitBlocks,
  writtenSeparators,
  type DiaryEntry,
} from './diaryModel';
import { writePlainImages, type StagedImage } from './diaryPost';
import type { NoteEntry } from './noteEntry';
import { findNotebook, isEncryptedNotebook } from './paging';

export const LABEL_TARGET_MISSING = '対象の投稿が見つからないため、ラベル操作を中止しました';
export const LABEL_TARGET_AMBIGUOUS = '同じIDの投稿が複数のブックに存在するため、ラベル操作を中止しました';

export type EntryWindow = 'main' | 'compact';

export interface EntryOpsPorts {
  /** Tells the main window about a change made in a compact window. */
  noteUpdated?(ref: { notebookId: string; noteId: string }): void;
  now(): number;
}

const FOLDER_REFUSALS = ['not-under-root', 'no-notebook-root', 'notebook_root_missing', 'notebook_root_unverified'];

export function entryOps(store: AppStore, window: EntryWindow, ports: EntryOpsPorts) {
  const s = () => store.getState();
  const findNote = (noteId: string, notebookId: string) => (s().notes as NoteEntry[]).find((n) => n.id === noteId && n.notebookId === notebookId);

  /** The note's body, loaded and with pending updates applied; null when it cannot be written. */
  async function loaded(entry: Pick<DiaryEntry, 'id' | 'notebookId'>): Promise<{ note: NoteEntry; block: number } | null> {
    const { noteId, block } = parseEntryId(entry.id);
    const nb = findNotebook(store, entry.notebookId);
    if (!nb) return null;
    if (saveWindowOf(store).isViewOnly(nb.id)) {
      s().setError(translate(s().appLanguage, 'error.notesDbReadOnlyFuture'));
      return null;
    }
    if (isEncryptedNotebook(nb) && !s().isNotebookUnlocked(nb.id)) return null;
    await s().ensureNoteContent(noteId);
    s().flushPendingNoteUpdates();
    const note = findNote(noteId, entry.notebookId);
    return note && note.content !== '' ? { note, block } : null;
  }

  /** Writes a rewritten body; a refused save goes to the rescue. */
  async function write(note: NoteEntry, content: string): Promise<boolean> {
    const body = writtenSeparators(content, window);
    s().updateNoteContent(note.id, note.notebookId, body);
    const { saveResult } = await s().saveNoteByIdOrRescue(note.id);
    const ok = s()._getNoteSaveState(note.id, note.notebookId) === 'saved';
    if (ok && window === 'compact') ports.noteUpdated?.({ notebookId: note.notebookId, noteId: note.id });
    return ok || saveResult === undefined;
  }

  return {
    /** The block rebuilt from the new text, its kept images, new images (main window) and its comments. */
    async edit(entry: DiaryEntry, text: string, keptImageSrcs?: readonly string[], added: readonly StagedImage[] = []): Promise<boolean> {
      const at = await loaded(entry);
      if (!at) return false;
      const block = splitBlocks(at.note.content).blocks[at.block] ?? '';
      const kept = keptImageSrcs ?? blockImageSrcs(block);
      let addedRefs: string[] = [];
      if (added.length > 0) {
        const nb = findNotebook(store, entry.notebookId)!;
        if (isEncryptedNotebook(nb)) {
          addedRefs = [];
          for (const img of added) addedRefs.push((await s().storeImageInEncryptedNote({ id: at.note.id, notebookId: at.note.notebookId, title: at.note.title, content: at.note.content, tags: at.note.tags, path: at.note.path, isEncrypted: true }, img.bytes, img.mime)).reference);
        } else {
          addedRefs = await writePlainImages(nb, at.note.path, added, false);
        }
      }
      return write(at.note, replaceBlock(at.note.content, at.block, rebuiltBlock(block, text.trim(), kept, addedRefs)));
    },

    async comment(entry: DiaryEntry, text: string): Promise<boolean> {
      const trimmed = text.trim();
      if (trimmed === '') return false;
      const at = await loaded(entry);
      if (!at) return false;
      const paragraph = commentParagraph(trimmed, ports.now());
      // A reply ends its own block in both windows: at the note's end, a reply to an earlier
      // post of the note would be read as one to its last post.
      return write(at.note, appendComment(at.note.content, at.block, paragraph));
    },

    async deleteComment(entry: DiaryEntry, index: number): Promise<boolean> {
      const at = await loaded(entry);
      if (!at) return false;
      const next = removeComment(at.note.content, at.block, index);
      return next === at.note.content ? false : write(at.note, next);
    },

    /** Deletes the entry; 'folder' when the notebook's folder refused it. */
    async remove(entry: DiaryEntry): Promise<'done' | 'failed' | 'folder'> {
      const { noteId } = parseEntryId(entry.id);
      const nb = findNotebook(store, entry.notebookId);
      if (!nb) return 'failed';
      const note = findNote(noteId, entry.notebookId);
      const blocks = note && note.content !== '' ? splitBlocks(note.content).blocks.length : null;
      if (blocks === null || blocks <= 1) {
        // A note known only by its row may still hold several blocks: its body decides.
        if (note && note.content === '' && !(isEncryptedNotebook(nb) && !s().isNotebookUnlocked(nb.id))) {
          await s().ensureNoteContent(noteId);
          const now = findNote(noteId, entry.notebookId);
          if (now && now.content !== '' && splitBlocks(now.content).blocks.length > 1) return this.remove(entry);
        }
        const before = s().error;
        const ok = await s().deleteNoteById(noteId);
        if (ok) return 'done';
        const error = s().error ?? '';
        return error !== before && FOLDER_REFUSALS.some((r) => error.includes(r)) ? 'folder' : 'failed';
      }
      // An encrypted note whose key is gone is left alone.
      if (isEncryptedNotebook(nb) && !s().isNotebookUnlocked(nb.id)) return 'failed';
      const at = await loaded(entry);
      if (!at) return 'failed';
      return (await write(at.note, removeBlock(at.note.content, at.block))) ? 'done' : 'failed';
    },

    async addLabel(entry: DiaryEntry, folioId: string): Promise<boolean> {
      const { noteId, block } = parseEntryId(entry.id);
      if (block === 0) return s().assignLabel({ noteId, notebookId: entry.notebookId }, folioId);
      const at = await loaded(entry);
      const next = at && changeBlockLabels(at.note.content, at.block, { add: folioId });
      return at && next ? write(at.note, next) : false;
    },

    async removeLabel(entry: DiaryEntry, folioId: string): Promise<boolean> {
      const { noteId, block } = parseEntryId(entry.id);
      if (block === 0) return s().unassignLabel({ noteId, notebookId: entry.notebookId }, folioId);
      const at = await loaded(entry);
      const next = at && changeBlockLabels(at.note.content, at.block, { remove: folioId });
      return at && next ? write(at.note, next) : false;
    },
  };
}

export type EntryOps = ReturnType<typeof entryOps>;

/** Before a bulk label change: every entry's note must be in exactly one notebook of the store. */
export function checkLabelTargets(notes: readonly Pick<NoteEntry, 'id' | 'notebookId'>[], entryIds: readonly string[]): string | null {
  for (const id of entryIds) {
    const { noteId } = parseEntryId(id);
    const books = new Set(notes.filter((n) => n.id === noteId).map((n) => n.notebookId));
    if (books.size === 0) return LABEL_TARGET_MISSING;
    if (books.size > 1) return LABEL_TARGET_AMBIGUOUS;
  }
  return null;
}
