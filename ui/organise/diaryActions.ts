// The store actions of the diary: its timeline pages, loading notes by id, the flags a post
// carries (pin, like, bookmark, filing date), its labels (the notebook's folios) and
// applying a finished post to the store. Writes of one note field go through the note-field
// path and its mirror; every failure is shown with its own text.

import { notesDbLoadNoteMeta } from '../client/commands';
import { recordMetaIndexField } from '../client/indexFiles';
import { guardedDbCall, type KeyContext } from '../client/invoke';
import { isLockStampCurrent, sessionNow, takeLockStamp } from '../client/sessions';
import type { AppState, AppStore } from '../state/store';
import { translate } from '../i18n/translator';
import { openNotebookDb } from '../storage/noteBodies';
import { previewOf } from '../storage/noteBodyLoad';
import { saveWindowOf } from '../storage/save';
import { noteKey } from '../storage/saveBase';
import type { Folio } from '../storage/folioRows';
import * as folioStorage from '../storage/folioStorage';
import { loadNotesFromDb, noteEntryFromMeta, type NoteEntry } from '../state/noteEntry';
import { DIARY_PAGE_SIZE, findNotebook, isEncryptedNotebook, type ListNotebook } from '../storage/paging';

export const DIARY_FAILED = {
  pin: 'ピン留めの更新に失敗しました',
  like: 'いいねの更新に失敗しました',
  bookmark: 'ブックマークの更新に失敗しました',
  date: '日付指定の更新に失敗しました',
  labelCreate: 'ラベルの作成に失敗しました',
  labelRename: 'ラベル名の変更に失敗しました',
  labelAssign: 'ラベルの割り当てに失敗しました',
  labelUnassign: 'ラベルの解除に失敗しました',
  labelsMissing: 'ラベルの一部が見つからなかったため、割り当てませんでした',
} as const;

/** The timeline's paging: `total` is the notebook's note count, -1 when unknown. */
export interface DiaryTimeline {
  notebookId: string;
  offset: number;
  total: number;
  hasMore: boolean;
  isLoadingMore: boolean;
}

export interface DiaryNoteRef {
  noteId: string;
  notebookId: string;
}

export interface DiaryActions {
  ensureDiaryTimelineInit(notebookId: string): void;
  loadMoreDiaryTimeline(): Promise<void>;
  loadDiaryNotesByIds(notebookId: string, ids: readonly string[]): Promise<void>;
  toggleDiaryPin(ref: DiaryNoteRef): Promise<void>;
  setNoteDiaryScheduledAt(ref: DiaryNoteRef, iso: string | null): Promise<boolean>;
  toggleNoteLike(noteId: string, notebookId?: string): Promise<void>;
  toggleNoteBookmark(noteId: string, notebookId?: string): Promise<void>;
  createDiaryLabel(name: string, color: string | null): Promise<Folio | null>;
  renameDiaryLabel(notebookId: string, folioId: string, name: string, color: string | null): Promise<void>;
  deleteDiaryLabel(notebookId: string, folioId: string): Promise<void>;
  assignLabel(ref: DiaryNoteRef, folioId: string): Promise<boolean>;
  assignLabels(ref: DiaryNoteRef, folioIds: readonly string[]): Promise<boolean>;
  unassignLabel(ref: DiaryNoteRef, folioId: string): Promise<boolean>;
  applyDiaryPostToStore(
    noteId: string,
    notebookId: string,
    post: { content: string; appendedResources?: unknown[]; appendedFolder?: unknown; theme?: string },
  ): void;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends DiaryActions {}
}

export const timelineOf = (s: Pick<AppState, 'diaryTimeline'>): DiaryTimeline | null => s.diaryTimeline as DiaryTimeline | null;

const keyOf = (nb: ListNotebook): KeyContext => (isEncryptedNotebook(nb) ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' });
const refOf = (nb: ListNotebook) => ({ id: nb.id, path: nb.path, isEncrypted: isEncryptedNotebook(nb) });

export function diaryActions(store: AppStore): DiaryActions {
  const get = () => store.getState();
  const set = (patch: Partial<AppState>) => store.setState(patch);
  const notes = () => get().notes as NoteEntry[];
  const findNote = (noteId: string, notebookId?: string) =>
    notes().find((n) => n.id === noteId && (notebookId === undefined || n.notebookId === notebookId));
  const patchNote = (noteId: string, notebookId: string, fields: Partial<NoteEntry>) =>
    set({ notes: notes().map((n) => (n.id === noteId && n.notebookId === notebookId ? { ...n, ...fields } : n)) });
  const usable = (nb: ListNotebook) => !isEncryptedNotebook(nb) || get().isNotebookUnlocked(nb.id);
  const folioTarget = (nb: ListNotebook) => ({
    id: nb.id,
    path: nb.path,
    encrypted: isEncryptedNotebook(nb),
    unlocked: get().isNotebookUnlocked(nb.id),
  });

  /** A writable notebook of a note, or the refusal shown. */
  function writable(notebookId: string): ListNotebook | null {
    const nb = findNotebook(store, notebookId);
    if (!nb) return null;
    if (saveWindowOf(store).isViewOnly(nb.id)) {
      get().setError(translate(get().appLanguage, 'error.notesDbReadOnlyFuture'));
      return null;
    }
    return usable(nb) ? nb : null;
  }

  async function writeField(
    nb: ListNotebook,
    noteId: string,
    field: string,
    value: { text?: string | null; bool?: boolean },
  ): Promise<void> {
    await openNotebookDb(refOf(nb));
    await guardedDbCall(
      'notes_db_update_noteinfo_field',
      nb.path,
      { noteId, field, valueText: value.text ?? null, valueBool: value.bool ?? null },
      keyOf(nb),
    );
    recordMetaIndexField(
      nb.path,
      isEncryptedNotebook(nb),
      { noteId, field, value: value.bool !== undefined ? value.bool : (value.text ?? null) },
      nb.id,
    );
  }

  /** One field change: written, then shown; a failure shows `failed` and changes nothing. */
  async function change(
    ref: DiaryNoteRef,
    field: string,
    value: { text?: string | null; bool?: boolean },
    fields: Partial<NoteEntry>,
    failed: string,
  ): Promise<boolean> {
    const nb = writable(ref.notebookId);
    if (!nb) return false;
    try {
      await writeField(nb, ref.noteId, field, value);
      patchNote(ref.noteId, ref.notebookId, fields);
      return true;
    } catch (err) {
      console.warn(`[diary] ${field} not written:`, err);
      get().setError(failed);
      return false;
    }
  }

  function toggleFlag(noteId: string, notebookId: string | undefined, flag: 'isLiked' | 'isBookmarked'): Promise<void> {
    const note = findNote(noteId, notebookId);
    if (!note) return Promise.resolve();
    const on = note[flag] !== true;
    const field = flag === 'isLiked' ? 'is_liked' : 'is_bookmarked';
    return change(
      { noteId, notebookId: note.notebookId },
      field,
      { bool: on },
      { [flag]: on ? true : undefined },
      flag === 'isLiked' ? DIARY_FAILED.like : DIARY_FAILED.bookmark,
    ).then(() => undefined);
  }

  /** Folio membership of a note, stored and shown. */
  async function membership(
    ref: DiaryNoteRef,
    op: (nb: ReturnType<typeof folioTarget>, current: string[]) => Promise<string[]>,
    failed: string,
  ): Promise<boolean> {
    const nb = writable(ref.notebookId);
    const note = findNote(ref.noteId, ref.notebookId);
    if (!nb || !note) return false;
    try {
      await openNotebookDb(refOf(nb));
      const ids = await op(folioTarget(nb), note.memberFolioIds);
      patchNote(ref.noteId, ref.notebookId, { memberFolioIds: ids });
      return true;
    } catch (err) {
      console.warn('[diary] labels not written:', err);
      get().setError(failed);
      return false;
    }
  }

  return {
    ensureDiaryTimelineInit(notebookId) {
      const t = timelineOf(get());
      if (t && t.notebookId === notebookId) return;
      const nb = findNotebook(store, notebookId);
      const loaded = notes().filter((n) => n.notebookId === notebookId).length;
      const total = typeof nb?.noteCount === 'number' ? nb.noteCount : -1;
      const hasMore = total >= 0 ? total > loaded : loaded >= DIARY_PAGE_SIZE;
      set({ diaryTimeline: { notebookId, offset: loaded, total, hasMore, isLoadingMore: false } satisfies DiaryTimeline });
    },

    async loadMoreDiaryTimeline() {
      const t = timelineOf(get());
      if (!t || !t.hasMore || t.isLoadingMore || get().selectedNotebookId !== t.notebookId) return;
      const nb = findNotebook(store, t.notebookId);
      if (!nb || !usable(nb)) return;
      set({ diaryTimeline: { ...t, isLoadingMore: true } });
      const stale = () => get().selectedNotebookId !== nb.id || !usable(nb) || timelineOf(get())?.notebookId !== nb.id;
      try {
        await openNotebookDb(refOf(nb));
        const page = await loadNotesFromDb(nb.path, nb.id, {
          ...keyOf(nb),
          isEncrypted: isEncryptedNotebook(nb),
          limit: DIARY_PAGE_SIZE,
          offset: t.offset,
          orderBy: 'created',
        });
        const now = timelineOf(get());
        if (stale() || !now) return;
        const have = new Set(
          notes()
            .filter((n) => n.notebookId === nb.id)
            .map((n) => n.id),
        );
        const fresh = page.filter((e) => !have.has(e.id));
        const offset = now.offset + page.length;
        const hasMore = now.total >= 0 ? offset < now.total : page.length >= DIARY_PAGE_SIZE;
        set({ notes: [...notes(), ...fresh], diaryTimeline: { ...now, offset, hasMore, isLoadingMore: false } });
      } catch (err) {
        console.warn('[diary] next page not loaded:', err);
      } finally {
        const now = timelineOf(get());
        if (now?.isLoadingMore) set({ diaryTimeline: { ...now, isLoadingMore: false } });
      }
    },

    async loadDiaryNotesByIds(notebookId, ids) {
      const nb = findNotebook(store, notebookId);
      if (!nb || !usable(nb)) return;
      const have = new Set(
        notes()
          .filter((n) => n.notebookId === notebookId)
          .map((n) => n.id),
      );
      const missing = [...new Set(ids)].filter((id) => !have.has(id));
      if (missing.length === 0) return;
      // What each load finds only adds notes; it is dropped once the key is gone or the notebook left the list.
      const stamp = takeLockStamp(nb.path);
      await openNotebookDb(refOf(nb));
      const found = await loadNotesFromDb(nb.path, nb.id, {
        ...keyOf(nb),
        isEncrypted: isEncryptedNotebook(nb),
        ids: missing,
        skipNoteinfo: true,
      });
      if (!usable(nb) || !isLockStampCurrent(stamp) || !findNotebook(store, notebookId)) return;
      const now = new Set(
        notes()
          .filter((n) => n.notebookId === notebookId)
          .map((n) => n.id),
      );
      set({ notes: [...notes(), ...found.filter((e) => !now.has(e.id))] });
    },

    async toggleDiaryPin(ref) {
      const note = findNote(ref.noteId, ref.notebookId);
      if (!note) return;
      const at = note.diaryPinnedAt ? null : new Date(sessionNow()).toISOString();
      await change(ref, 'diary_pinned_at', { text: at }, { diaryPinnedAt: at }, DIARY_FAILED.pin);
    },

    setNoteDiaryScheduledAt(ref, iso) {
      return change(ref, 'scheduled_at', { text: iso }, { scheduledAt: iso }, DIARY_FAILED.date);
    },

    toggleNoteLike: (noteId, notebookId) => toggleFlag(noteId, notebookId, 'isLiked'),
    toggleNoteBookmark: (noteId, notebookId) => toggleFlag(noteId, notebookId, 'isBookmarked'),

    async createDiaryLabel(name, color) {
      const id = get().selectedNotebookId;
      const trimmed = name.trim();
      if (!id || trimmed === '') return null;
      const made = await get().createFolio(id, trimmed, null, null, color);
      if (!made) get().setError(DIARY_FAILED.labelCreate);
      return made;
    },

    async renameDiaryLabel(notebookId, folioId, name, color) {
      const before = get().error;
      await get().updateFolioSettings(notebookId, folioId, name.trim(), color);
      if (get().error !== before && get().error !== null) get().setError(DIARY_FAILED.labelRename);
    },

    deleteDiaryLabel(notebookId, folioId) {
      return get().deleteFolio(notebookId, folioId);
    },

    assignLabel(ref, folioId) {
      return membership(ref, (nb, current) => folioStorage.addNoteToFolio(nb, ref.noteId, folioId, current), DIARY_FAILED.labelAssign);
    },

    async assignLabels(ref, folioIds) {
      const known = new Set(
        (get().folios as { id: string; notebookId?: string }[])
          .filter((f) => (f.notebookId ?? ref.notebookId) === ref.notebookId)
          .map((f) => f.id),
      );
      const kept = folioIds.filter((id) => known.has(id));
      if (kept.length < folioIds.length) get().setError(DIARY_FAILED.labelsMissing);
      if (kept.length === 0) return kept.length === folioIds.length;
      return membership(ref, (nb, current) => folioStorage.addNoteToFolios(nb, ref.noteId, kept, current), DIARY_FAILED.labelAssign);
    },

    unassignLabel(ref, folioId) {
      return membership(
        ref,
        (nb, current) => folioStorage.removeNoteFromFolio(nb, ref.noteId, folioId, current),
        DIARY_FAILED.labelUnassign,
      );
    },

    applyDiaryPostToStore(noteId, notebookId, post) {
      const note = findNote(noteId, notebookId);
      if (!note) return;
      const fields: Partial<NoteEntry> = {
        content: post.content,
        preview: previewOf(post.content),
        hasImage: /<img\b/i.test(post.content),
      };
      // The row was written with the post's theme: the entry follows it, or its next save would set the row back.
      if (post.theme !== undefined) fields.theme = post.theme;
      if (post.appendedResources) fields.encryptedResources = [...(note.encryptedResources ?? []), ...post.appendedResources];
      if (post.appendedFolder) {
        const folders = note.encryptedResourceFolders ?? [];
        const path = (post.appendedFolder as { path?: unknown }).path;
        if (!folders.some((f) => (f as { path?: unknown }).path === path))
          fields.encryptedResourceFolders = [...folders, post.appendedFolder];
      }
      patchNote(noteId, notebookId, fields);
      store.getState()._syncSavedMaps(noteKey(notebookId, noteId), post.content, note.title);
    },
  };
}

/** A note row read again, as a store entry (a post made elsewhere). */
export async function entryFromDb(nb: ListNotebook, noteId: string): Promise<NoteEntry | null> {
  const meta = await notesDbLoadNoteMeta(nb.path, { noteId }, keyOf(nb)).catch(() => null);
  return meta ? noteEntryFromMeta(meta, { id: nb.id, path: nb.path, isEncrypted: isEncryptedNotebook(nb) }) : null;
}
