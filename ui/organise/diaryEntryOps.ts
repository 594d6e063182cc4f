// What either window does to one diary entry: edit its text and images, reply to it, delete
// a reply, delete it, and change its labels. Every change loads the note's body first,
// rewrites the one block, and saves the note through the save pipeline (a save that fails
// goes to the rescue; an edit reports how it ended); a note with a single block is deleted
// into the trash as a whole.

import { checkNotebookRootState, classifyNotebookRootError } from '../client/errors';
import type { AppStore } from '../state/store';
import { translate } from '../i18n/translator';
import { saveWindowOf } from '../storage/save';
import { rootFs } from '../storage/saveStorage';
import {
  appendComment,
  blockImageSrcs,
  changeBlockLabels,
  commentParagraph,
  isValidDiaryImageName,
  parseEntryId,
  readSeparator,
  rebuiltBlock,
  removeBlock,
  removeComment,
  replaceBlock,
  splitBlocks,
  writtenSeparators,
  type DiaryEntry,
} from './diaryModel';
import { DIARY_IMAGE_NAME_REJECTED, NOT_UNDER_ROOT, isUnderRoot, writePlainImages, type StagedImage } from './diaryPost';
import type { NoteEntry } from '../state/noteEntry';
import { findNotebook, isEncryptedNotebook } from '../storage/paging';

export const LABEL_TARGET_MISSING = '対象の投稿が見つからないため、ラベル操作を中止しました';
export const LABEL_TARGET_AMBIGUOUS = '同じIDの投稿が複数のブックに存在するため、ラベル操作を中止しました';

export type EntryWindow = 'main' | 'compact';

export interface EntryOpsPorts {
  /** Tells the main window about a change made in a compact window. */
  noteUpdated?(ref: { notebookId: string; noteId: string }): void;
  now(): number;
}

/** Why an edit was not saved: a named refusal, or the name of the error that stopped it. */
export type EditFailureReason = 'invalid-image-name' | 'no-notebook-root' | 'not-under-root' | (string & {});

/**
 * What an edit came to. A failed one names the body it was handed to the rescue with, and
 * whether the notebook's folder was what refused it.
 */
export type EditResult =
  | { status: 'saved'; mergedHtml: string }
  | { status: 'failed'; rescueContent: string; rootRefused: boolean; reason: EditFailureReason };

const failedEdit = (rescueContent: string, reason: EditFailureReason, rootRefused = false): EditResult => ({
  status: 'failed',
  rescueContent,
  rootRefused,
  reason,
});

/** The reason of a refused image write: the refusals by their names, else the error's name. */
function imageFailure(err: unknown): { reason: EditFailureReason; rootRefused: boolean } {
  const text = err instanceof Error ? err.message : String(err);
  if (text === DIARY_IMAGE_NAME_REJECTED) return { reason: 'invalid-image-name', rootRefused: false };
  if (text === NOT_UNDER_ROOT) return { reason: 'not-under-root', rootRefused: true };
  if (classifyNotebookRootError(err)) return { reason: 'no-notebook-root', rootRefused: true };
  return { reason: err instanceof Error ? err.name : text, rootRefused: false };
}

const FOLDER_REFUSALS = ['not-under-root', 'no-notebook-root', 'notebook_root_missing', 'notebook_root_unverified'];

export function entryOps(store: AppStore, window: EntryWindow, ports: EntryOpsPorts) {
  const s = () => store.getState();
  const findNote = (noteId: string, notebookId: string) =>
    (s().notes as NoteEntry[]).find((n) => n.id === noteId && n.notebookId === notebookId);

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

  const tellMain = (note: NoteEntry) => {
    if (window === 'compact') ports.noteUpdated?.({ notebookId: note.notebookId, noteId: note.id });
  };
  const isSaved = (note: NoteEntry) => s()._getNoteSaveState(note.id, note.notebookId) === 'saved';

  /** Writes a rewritten body; a refused save goes to the rescue. `tell`: the main window hears of it here. */
  async function write(note: NoteEntry, content: string, tell = true): Promise<boolean> {
    const body = writtenSeparators(content, window);
    s().updateNoteContent(note.id, note.notebookId, body);
    const { saveResult } = await s().saveNoteByIdOrRescue(note.id);
    const ok = isSaved(note);
    if (ok && tell) tellMain(note);
    return ok || saveResult === undefined;
  }

  /**
   * Removes block 0 of a note that holds more. Block 1 then stands first, where the note's own
   * time and folios are read: they take what its separator held, so that the post keeps its
   * time and labels. The body is written first; a failing field write afterwards leaves the
   * body as saved and shows its own text.
   */
  async function removeFirstBlock(note: NoteEntry): Promise<'done' | 'failed'> {
    const next = readSeparator(splitBlocks(note.content).separators[0] ?? '');
    if (!(await write(note, removeBlock(note.content, 0), false))) return 'failed';
    // A body that went to the rescue is not the stored one: the row keeps the fields of its block 0.
    if (!isSaved(note)) return 'done';
    const ref = { noteId: note.id, notebookId: note.notebookId };
    if (!Number.isNaN(Date.parse(next.time))) await s().updateNoteDates(note.id, note.notebookId, { createdAtIso: next.time });
    const current = findNote(note.id, note.notebookId)?.memberFolioIds ?? [];
    for (const id of current) if (!next.labels.includes(id)) await s().unassignLabel(ref, id);
    // Each assignment puts its folio first: the last label goes in first to keep their order.
    for (const id of [...next.labels].reverse()) if (!current.includes(id)) await s().assignLabel(ref, id);
    tellMain(note);
    return 'done';
  }

  return {
    /**
     * The block rebuilt from the new text, its kept images, new images (main window) and its
     * comments. A plain notebook's edit is staged: the image names, the notebook's folder and
     * the note folder are checked, the images written, then the body saved. Whatever stops it,
     * the rebuilt body goes to the rescue and its notice is shown; null when the entry cannot
     * be edited now (its body not loaded, the notebook locked or read-only).
     */
    async edit(
      entry: DiaryEntry,
      text: string,
      keptImageSrcs?: readonly string[],
      added: readonly StagedImage[] = [],
    ): Promise<EditResult | null> {
      const at = await loaded(entry);
      if (!at) return null;
      const nb = findNotebook(store, entry.notebookId)!;
      const note = at.note;
      const block = splitBlocks(note.content).blocks[at.block] ?? '';
      const kept = keptImageSrcs ?? blockImageSrcs(block);
      const merged = (refs: readonly string[]) =>
        writtenSeparators(replaceBlock(note.content, at.block, rebuiltBlock(block, text.trim(), kept, refs)), window);
      const fail = async (result: EditResult): Promise<EditResult> => {
        if (result.status === 'failed') {
          // Nothing to rescue (an empty body, a read-only notebook) leaves no notice.
          const notice = await s().rescueEditedContent(note, result.rescueContent);
          if (notice) s().setError(notice);
        }
        return result;
      };
      let refs: string[] = [];
      if (isEncryptedNotebook(nb)) {
        try {
          for (const img of added)
            refs.push(
              (
                await s().storeImageInEncryptedNote(
                  {
                    id: note.id,
                    notebookId: note.notebookId,
                    title: note.title,
                    content: note.content,
                    tags: note.tags,
                    path: note.path,
                    isEncrypted: true,
                  },
                  img.bytes,
                  img.mime,
                )
              ).reference,
            );
        } catch (err) {
          return fail(failedEdit(merged([]), imageFailure(err).reason));
        }
      } else {
        if (added.some((img) => !isValidDiaryImageName(img.name))) return fail(failedEdit(merged([]), 'invalid-image-name'));
        if ((await checkNotebookRootState(rootFs, nb.path)) !== 'writable') return fail(failedEdit(merged([]), 'no-notebook-root', true));
        if (!isUnderRoot(note.path, nb.path)) return fail(failedEdit(merged([]), 'not-under-root', true));
        try {
          refs = await writePlainImages(nb, note.path, added, false);
        } catch (err) {
          const why = imageFailure(err);
          return fail(failedEdit(merged([]), why.reason, why.rootRefused));
        }
      }
      const body = merged(refs);
      s().updateNoteContent(note.id, note.notebookId, body);
      const { saveResult } = await s().saveNoteByIdOrRescue(note.id);
      if (isSaved(note)) {
        tellMain(note);
        return { status: 'saved', mergedHtml: body };
      }
      if (saveResult === 'deferredRootUnavailable') return fail(failedEdit(body, 'no-notebook-root', true));
      return fail(failedEdit(body, saveResult === 'readOnlyFuture' ? 'notes_db_read_only_future' : 'save_failed'));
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
      if (at.block === 0) return removeFirstBlock(at.note);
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
