// The store's folio, facet and tag actions behind the sidebar: each passes the write guard of
// the notebook first (a database from a newer version makes it a no-op), reports a failure
// in the store error with its fixed prefix, and leaves the folios in memory as they were.

import { notesDbDeleteFacetDefinitions } from '../client/commandWrappers';
import { notesDbLoadNoteContentRev, notesDbUpsertFacetDefinition } from '../client/commands';
import { recordMetaIndexField } from '../client/indexFiles';
import { isNotesDbReadOnlyPath, sessionNow } from '../client/sessions';
import { translate } from '../i18n/translator';
import type { AppState, AppStore } from '../state/store';
import type { Notebook } from '../vault/registry';
import { copyFolioToNotebook as runCopy } from './copyFolio';
import { syncFacetMirror } from '../storage/folioMirror';
import { reloadNotebookFolios } from '../storage/folioMirrorWiring';
import { reapplyLocalViewSettings } from './settings';
import { notebookKey, partitionLoadedFolios, type Folio } from '../storage/folioRows';
import * as storage from '../storage/folioStorage';
import { loadNotesFromDb, type NoteEntry } from '../state/noteEntry';
import { pagingServices } from '../storage/paging';
import { eachLimited } from '../storage/bulk';
import { operationErrorText } from './pins';
import { sidebarPorts } from './sidebarPorts';
import { copyNotebook, scanConflictsAfterCopy } from '../storage/noteCopyActions';
import { saveWindowOf } from '../storage/save';
import { noteKey } from '../storage/saveBase';
import { renamedTagList, rewriteHashtags, type FacetDefinition, type SortDir } from './tags';
import { noteCountShown } from '../storage/noteCountShown';
import { searchServices } from '../storage/search';
import type { CopyFolioProgress, FolioUndo } from '../state/records';
export type { CopyFolioProgress, FolioUndo };

export const FOLIO_UNDO_MS = 6_000;
/** Notes read and saved at once by a tag rename. */
const TAG_PARALLEL = 4;
export const FOLIO_FAILED = {
  create: 'フォリオの作成に失敗しました',
  delete: 'フォリオの削除に失敗しました',
  restore: 'フォリオの復元に失敗しました',
  purge: 'フォリオの完全削除に失敗しました',
  rename: 'フォリオ名の変更に失敗しました',
  settings: 'フォリオ設定の更新に失敗しました',
  move: 'フォリオの移動に失敗しました',
  reorder: 'フォリオの並べ替えに失敗しました',
} as const;
export const TAG_DELETE_SOME_FAILED = (n: number) => `一部のノートのタグ削除に失敗しました（${n}件）`;
export const TAG_RENAME_SOME_FAILED = (n: number) => `一部のノートのタグ名変更に失敗しました（${n}件）`;

export interface FolioActions {
  createFolio(notebookId: string, name: string, emoji: string | null, parentId: string | null, color: string | null): Promise<Folio | null>;
  deleteFolio(notebookId: string, folioId: string): Promise<void>;
  restoreFolio(notebookId: string, folioId: string): Promise<void>;
  purgeFolio(notebookId: string, folioId: string, options?: { skipSelectNotebook?: boolean }): Promise<string[]>;
  clearFolioUndo(): void;
  renameFolio(notebookId: string, folioId: string, name: string): Promise<void>;
  updateFolioSettings(notebookId: string, folioId: string, name: string, color: string | null): Promise<void>;
  moveFolio(notebookId: string, folioId: string, parentId: string | null): Promise<void>;
  reorderFolios(notebookId: string, parentId: string | null, orderedIds: string[]): Promise<void>;
  copyFolioToNotebook(srcNotebookId: string, folioId: string, destNotebookId: string, includeSubfolios: boolean): Promise<void>;
  cancelCopyFolio(): void;
  upsertFacetDefinition(notebookId: string, definition: FacetDefinition): Promise<void>;
  deleteFacetDefinition(notebookId: string, facetId: string): Promise<void>;
  renameTagAcrossAllNotes(oldTag: string, newTag: string): Promise<void>;
  deleteTagFromAllNotes(tag: string): Promise<void>;
  /** Gives a note this tag list (the editor dropped a hashtag that was a tag) and writes it. */
  updateNoteTags(noteId: string, notebookId: string, tags: readonly string[]): Promise<void>;
  /** Adds a tag the editor confirmed (a hashtag chosen or created from its list) and writes it. */
  addConfirmedTag(noteId: string, notebookId: string, tag: string): Promise<void>;
  setTagSortKey(value: 'name' | 'count'): void;
  setTagSortDir(value: SortDir): void;
  setFacetSortKey(value: 'name' | 'options'): void;
  setFacetSortDir(value: SortDir): void;
  /** Reads the selected notebook's folios again from its database. */
  reloadFolios(): Promise<void>;
  /** Reads one notebook's folios again from its database (a locked one without its key keeps what it shows). */
  reloadFoliosForNotebook(notebookId: string): Promise<void>;
  /** After another copy of the notebook's database landed: writes again this window's view settings that are newer than it. */
  reapplyViewSettingsAfterPull(notebookId: string): Promise<void>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends FolioActions {}
}

type Nb = Notebook & { facetDefinitions?: FacetDefinition[] };

export function folioActions(api: AppStore): FolioActions {
  const get = () => api.getState();
  const set = (p: Partial<AppState>) => api.setState(p);
  let undoTimer: ReturnType<typeof setTimeout> | null = null;
  let undoSeq = 0;

  const notebookOf = (id: string): Nb | undefined => (get().notebooks as Nb[]).find((n) => n.id === id);
  const target = (nb: Nb): storage.FolioNotebook => ({
    id: nb.id,
    path: nb.path,
    encrypted: nb.isLocked,
    unlocked: get().isNotebookUnlocked(nb.id),
  });
  /** The notebook when its database takes writes; null when the guard refuses. */
  const writable = (notebookId: string): Nb | null => {
    const nb = notebookOf(notebookId);
    return nb && !isNotesDbReadOnlyPath(nb.path) ? nb : null;
  };
  const usable = (nb: Nb) => !nb.isLocked || get().isNotebookUnlocked(nb.id);
  const fail = (err: unknown, prefix: string) => get().setError(operationErrorText(get().appLanguage, err, prefix));
  const folios = () => get().folios;
  const patchFolio = (folioId: string, notebookId: string, patch: Partial<Folio>) =>
    set({ folios: folios().map((f) => (f.id === folioId && f.notebookId === notebookId ? { ...f, ...patch } : f)) });
  // A failed reload keeps what the window holds; it is said in the log, since a label a post
  // carries then shows no name until the next reload.
  const reload = (nb: Nb) =>
    reloadNotebookFolios(api, nb).catch((err: unknown) => console.warn('[folios] reload of', nb.id, 'failed:', err));
  const clearUndo = () => {
    if (undoTimer) clearTimeout(undoTimer);
    undoTimer = null;
    set({ folioUndo: null });
  };
  const undoNames = (folioId: string) => get().folioUndo?.folioId === folioId;

  const underFolio = (folioId: string, maybeDescendant: string | null) => {
    const byId = new Map(folios().map((f) => [f.id, f]));
    for (let at = maybeDescendant, steps = 0; at && steps <= 32; steps++) {
      if (at === folioId) return true;
      at = byId.get(at)?.parentId ?? null;
    }
    return false;
  };

  /** Every loaded note of the selected notebook, after a full load of it. */
  const fullyLoaded = async () => {
    await pagingServices(api)
      .promoteCurrentNotebookToFullLoad()
      .catch(() => false);
    // The bodies with the keys the editor has taken in since it last reported.
    saveWindowOf(api).hooks.editorInput?.();
    return get().notes;
  };
  /**
   * The live notes of a copy's source: the window's entries when the source is the selected
   * notebook and its full load succeeds, else the rows read from its database.
   */
  const sourceEntries = async (nb: Nb): Promise<NoteEntry[]> => {
    const selected = get().selectedNotebookId === nb.id;
    if (
      selected &&
      (await pagingServices(api)
        .promoteCurrentNotebookToFullLoad()
        .catch(() => false))
    )
      return get().notes.filter((n) => n.notebookId === nb.id);
    return loadNotesFromDb(nb.path, nb.id, { ...notebookKey(nb.isLocked, nb.id), isEncrypted: nb.isLocked, deriveThumbnails: false });
  };
  const setNotes = (change: (n: NoteEntry) => NoteEntry) => set({ notes: get().notes.map(change) });
  const sameNote = (a: NoteEntry, b: { id: string; notebookId: string }) => a.id === b.id && a.notebookId === b.notebookId;
  const dropFromSearchIndex = () => set({ _searchIndex: null });
  // One note's tag writes go out one after another, so the last list given is the one stored.
  const tagWrites = new Map<string, Promise<unknown>>();
  /** Puts a note's new tag list in memory at once, then writes it; a failed write puts the old list back. */
  const storeNoteTags = async (note: NoteEntry, tags: string[]) => {
    setNotes((n) => (sameNote(n, note) ? { ...n, tags } : n));
    searchServices(api).markBodyChanged(note.notebookId, note.id);
    const key = noteKey(note.notebookId, note.id);
    const write = (tagWrites.get(key) ?? Promise.resolve()).then(async () => {
      const nb = writable(note.notebookId);
      if (!nb || !usable(nb)) throw new Error('notebook_not_writable');
      await writeTags(nb, note.id, tags);
    });
    const tail = write.catch(() => undefined);
    tagWrites.set(key, tail);
    try {
      await write;
    } catch (err) {
      console.error("[tags] the note's tags were not written:", err);
      setNotes((n) => (sameNote(n, note) && sameTags(n.tags, tags) ? { ...n, tags: note.tags } : n));
    } finally {
      if (tagWrites.get(key) === tail) tagWrites.delete(key);
    }
  };
  const noteOf = (noteId: string, notebookId: string) => get().notes.find((n) => n.id === noteId && n.notebookId === notebookId);

  return {
    async reloadFolios() {
      const id = get().selectedNotebookId;
      if (id !== null) await get().reloadFoliosForNotebook(id);
    },

    async reloadFoliosForNotebook(notebookId) {
      const nb = notebookOf(notebookId);
      if (nb && usable(nb)) await reload(nb);
    },

    async reapplyViewSettingsAfterPull(notebookId) {
      const nb = writable(notebookId);
      if (nb && usable(nb)) await reapplyLocalViewSettings(nb.path, nb.id);
    },

    async createFolio(notebookId, name, emoji, parentId, color) {
      const nb = writable(notebookId);
      if (!nb) return null;
      try {
        const folio = await storage.createFolio(target(nb), name, emoji, parentId, color);
        set({ folios: [...folios(), folio] });
        return folio;
      } catch (err) {
        fail(err, FOLIO_FAILED.create);
        return null;
      }
    },
    async deleteFolio(notebookId, folioId) {
      const nb = writable(notebookId);
      if (!nb) return;
      try {
        if (!(await storage.trashFolio(target(nb), folioId))) return;
        const trashedAt = sessionNow();
        const name = folios().find((f) => f.id === folioId)?.name ?? '';
        const all = [...folios(), ...get().trashedFolios].map((f) =>
          f.id === folioId && f.notebookId === notebookId ? { ...f, trashedAt } : f,
        );
        const { active, trashed } = partitionLoadedFolios(all);
        const selected = get().selectedFolioId;
        const clears = selected !== null && underFolio(folioId, selected);
        set({ folios: active, trashedFolios: trashed, ...(clears ? { selectedFolioId: null } : {}) });
        await reload(nb);
        if (usable(nb)) {
          if (undoTimer) clearTimeout(undoTimer);
          set({ folioUndo: { notebookId, folioId, name, seq: ++undoSeq } satisfies FolioUndo });
          undoTimer = setTimeout(() => {
            undoTimer = null;
            set({ folioUndo: null });
          }, FOLIO_UNDO_MS);
        }
      } catch (err) {
        fail(err, FOLIO_FAILED.delete);
      }
    },
    async restoreFolio(notebookId, folioId) {
      if (undoNames(folioId)) clearUndo();
      const nb = writable(notebookId);
      if (!nb) return;
      try {
        if (await storage.restoreTrashedFolio(target(nb), folioId)) await reload(nb);
      } catch (err) {
        fail(err, FOLIO_FAILED.restore);
      }
    },
    async purgeFolio(notebookId, folioId, options = {}) {
      const nb = writable(notebookId);
      if (!nb) return [];
      try {
        const deleted = await storage.purgeTrashedFolio(target(nb), folioId);
        if (undoNames(folioId)) clearUndo();
        await reload(nb);
        const selected = get().selectedFolioId;
        if (selected && deleted.includes(selected)) set({ selectedFolioId: null });
        if (!options.skipSelectNotebook) await get().selectNotebook(notebookId);
        return deleted;
      } catch (err) {
        fail(err, FOLIO_FAILED.purge);
        return [];
      }
    },
    clearFolioUndo: clearUndo,
    async renameFolio(notebookId, folioId, name) {
      const nb = writable(notebookId);
      if (!nb || !usable(nb)) return;
      try {
        await storage.renameFolio(target(nb), folioId, name);
        patchFolio(folioId, notebookId, { name, updatedAt: new Date(sessionNow()).toISOString() });
      } catch (err) {
        fail(err, FOLIO_FAILED.rename);
      }
    },
    async updateFolioSettings(notebookId, folioId, name, color) {
      const nb = writable(notebookId);
      if (!nb || !usable(nb)) return;
      try {
        const f = await storage.updateFolioSettings(target(nb), folioId, name, color);
        const patch: Partial<Folio> = { name, updatedAt: f.updatedAt };
        set({
          folios: folios().map((x) =>
            x.id === folioId && x.notebookId === notebookId ? withColor({ ...x, ...patch, encrypted_name: f.encrypted_name }, color) : x,
          ),
        });
      } catch (err) {
        fail(err, FOLIO_FAILED.settings);
      }
    },
    async moveFolio(notebookId, folioId, parentId) {
      const nb = writable(notebookId);
      if (!nb || !usable(nb)) return;
      try {
        const f = await storage.moveFolio(target(nb), folioId, parentId);
        patchFolio(folioId, notebookId, { parentId, updatedAt: f.updatedAt });
      } catch (err) {
        fail(err, FOLIO_FAILED.move);
      }
    },
    async reorderFolios(notebookId, parentId, orderedIds) {
      const nb = writable(notebookId);
      if (!nb || !usable(nb)) return;
      try {
        await storage.reorderFolios(target(nb), parentId, orderedIds);
        const mine = folios().filter((f) => f.notebookId === notebookId);
        const ids = storage.reorderedFolioIds(mine, parentId, orderedIds);
        const byId = new Map(mine.map((f) => [f.id, f]));
        set({ folios: [...folios().filter((f) => f.notebookId !== notebookId), ...ids.map((id) => byId.get(id)!)] });
      } catch (err) {
        fail(err, FOLIO_FAILED.reorder);
      }
    },

    async copyFolioToNotebook(srcNotebookId, folioId, destNotebookId, includeSubfolios) {
      const t = (key: string, params?: Record<string, unknown>) => translate(get().appLanguage, key, params);
      if (srcNotebookId === destNotebookId) return get().setError(t('note.copy_folio_same_notebook'));
      const src = writable(srcNotebookId);
      const dest = writable(destNotebookId);
      const vaultPath = get().vaultPath;
      if (!src || !dest || !vaultPath) return;
      if (!usable(src) || !usable(dest)) return get().setError(t('note.copy_folio_key_missing'));
      const abort = new AbortController();
      const clearProgress = () => set({ copyFolioProgress: null, _copyFolioAbortController: null });
      set({ _copyFolioAbortController: abort, copyFolioProgress: { current: 0, total: 0 } });
      try {
        const srcNotes = new Map((await sourceEntries(src)).map((n) => [n.id, n]));
        const from = copyNotebook(src);
        const to = copyNotebook(dest);
        const outcome = await runCopy(target(src), folioId, target(dest), includeSubfolios, {
          noteOf: (id) => srcNotes.get(id),
          copyNote: (note, members, signal) => sidebarPorts().moveNoteToNotebook(note, from, to, vaultPath, null, signal, members),
          onProgress: (current, total) => set({ copyFolioProgress: { current, total } }),
          signal: abort.signal,
        });
        await scanConflictsAfterCopy(api, dest);
        clearProgress();
        pagingServices(api).invalidateFullLoad(destNotebookId);
        await reload(dest);
        const made = outcome.newNotes.length;
        if (made > 0) {
          if (get().selectedNotebookId === destNotebookId) set({ notes: [...outcome.newNotes, ...get().notes] });
          noteCountShown(api).changed(dest, made);
        }
        if (outcome.interrupted) get().setError(t('note.copy_folio_interrupted'));
        else if (outcome.failed > 0) get().setError(t('note.copy_folio_some_failed', { failed: outcome.failed }));
        else if (outcome.carryError !== null) fail(outcome.carryError, t('sidebar.copy_folio_title'));
      } catch (err) {
        fail(err, t('sidebar.copy_folio_title'));
      } finally {
        clearProgress();
      }
    },
    cancelCopyFolio() {
      get()._copyFolioAbortController?.abort();
    },

    async upsertFacetDefinition(notebookId, definition) {
      const nb = writable(notebookId);
      if (!nb || !usable(nb)) return;
      const list = [...(nb.facetDefinitions ?? [])];
      const at = list.findIndex((d) => d.id === definition.id);
      if (at >= 0) list[at] = definition;
      else list.push(definition);
      const index = at >= 0 ? at : list.length - 1;
      const now = new Date(sessionNow()).toISOString();
      try {
        await notesDbUpsertFacetDefinition(
          nb.path,
          {
            row: {
              id: definition.id,
              notebook_id: notebookId,
              name: definition.name,
              options: JSON.stringify(definition.options),
              sort_order: index,
              created_at: now,
              updated_at: now,
            },
          },
          notebookKey(nb.isLocked, nb.id),
        );
        await syncFacetMirror(nb.path, { notebookId });
        setFacets(notebookId, list);
      } catch (err) {
        fail(err, 'ファセットの保存に失敗しました');
      }
    },
    async deleteFacetDefinition(notebookId, facetId) {
      const nb = writable(notebookId);
      if (!nb || !usable(nb)) return;
      try {
        await notesDbDeleteFacetDefinitions(nb.path, [facetId], notebookKey(nb.isLocked, nb.id));
        await syncFacetMirror(nb.path, { notebookId, allowEmpty: true });
        setFacets(
          notebookId,
          ((nb.facetDefinitions ?? []) as FacetDefinition[]).filter((d) => d.id !== facetId),
        );
      } catch (err) {
        fail(err, 'ファセットの削除に失敗しました');
      }
    },

    async renameTagAcrossAllNotes(oldTag, newTag) {
      const next = newTag.trim();
      if (next === '' || next === oldTag) return;
      const sel = get().selectedNotebookId;
      if (sel && !writable(sel)) return;
      const notes = await fullyLoaded();
      const touched: { before: NoteEntry; after: NoteEntry }[] = [];
      await eachLimited(notes, TAG_PARALLEL, async (n) => {
        const nb = notebookOf(n.notebookId);
        if (!nb || isNotesDbReadOnlyPath(nb.path) || !usable(nb)) return;
        let content = n.content;
        let bodyRead = content !== '';
        if (!bodyRead && n.content === '' && (n.tags.includes(oldTag) || n.preview.includes(`#${oldTag}`))) {
          const stored = await notesDbLoadNoteContentRev(nb.path, { noteId: n.id }, notebookKey(nb.isLocked, nb.id)).catch(() => null);
          if (stored && typeof stored.content === 'string') {
            content = stored.content;
            bodyRead = true;
            // The save that follows writes over exactly this row: without it as the known
            // base, the save would take the stored body for an outside change and put it back.
            saveWindowOf(api).registry.register(noteKey(n.notebookId, n.id), stored.content, stored.updated_at);
          }
        }
        const body = bodyRead ? rewriteHashtags(content, oldTag, next) : content;
        const tags = n.tags.includes(oldTag) ? renamedTagList(n.tags, oldTag, next) : n.tags;
        if (body === content && tags === n.tags) return;
        touched.push({ before: n, after: { ...n, content: bodyRead ? body : n.content, tags } });
      });
      if (touched.length === 0) return;
      const byKey = new Map(touched.map((x) => [`${x.after.notebookId}::${x.after.id}`, x.after]));
      setNotes((n) => byKey.get(`${n.notebookId}::${n.id}`) ?? n);
      dropFromSearchIndex();
      let failed = 0;
      const refreshed: string[] = [];
      const putBack = (before: NoteEntry) =>
        setNotes((n) => (sameNote(n, before) ? { ...n, content: before.content, tags: before.tags } : n));
      // The rewritten bodies of each notebook go in one batch, their tag lists with them;
      // a note the batch leaves to a single save, or whose body did not change, goes alone.
      const alone: ((typeof touched)[number] & { saveBody: boolean })[] = [];
      const byNotebook = new Map<string, typeof touched>();
      for (const x of touched) {
        if (x.after.content === x.before.content) alone.push({ ...x, saveBody: false });
        else {
          const group = byNotebook.get(x.after.notebookId);
          if (group) group.push(x);
          else byNotebook.set(x.after.notebookId, [x]);
        }
      }
      for (const [notebookId, group] of byNotebook) {
        const withTags = new Set(group.filter((x) => x.after.tags !== x.before.tags).map((x) => x.after.id));
        const results = await saveWindowOf(api).saveNotesById(
          notebookId,
          group.map((x) => x.after.id),
          withTags,
        );
        const lost = new Set<NoteEntry>();
        for (const x of group) {
          const r = results.get(x.after.id) ?? 'failed';
          if (r === 'single') alone.push({ ...x, saveBody: true });
          else if (r === 'saved') refreshed.push(x.after.id);
          // A refused body write wrote nothing of the row: the tag list still goes on its own.
          else if (r === 'resolved') alone.push({ ...x, saveBody: false });
          else lost.add(x.before);
        }
        failed += lost.size;
        if (lost.size > 0) {
          const befores = new Map([...lost].map((b) => [`${b.notebookId}::${b.id}`, b]));
          setNotes((n) => {
            const b = befores.get(`${n.notebookId}::${n.id}`);
            return b ? { ...n, content: b.content, tags: b.tags } : n;
          });
        }
      }
      await eachLimited(alone, TAG_PARALLEL, async ({ before, after, saveBody }) => {
        const nb = notebookOf(after.notebookId)!;
        try {
          if (saveBody) {
            const r = await get().saveNoteById(after.id, after.notebookId);
            if (r === 'readOnlyFuture' || r === 'deferredRootUnavailable') throw new Error(r);
          }
          // The body save keeps the stored tag list; it is written as a field of its own.
          if (after.tags !== before.tags) await writeTags(nb, after.id, after.tags);
          refreshed.push(after.id);
        } catch {
          failed++;
          putBack(before);
        }
      });
      bumpEditors(refreshed);
      if (failed > 0) get().setError(TAG_RENAME_SOME_FAILED(failed));
    },
    async deleteTagFromAllNotes(tag) {
      const sel = get().selectedNotebookId;
      if (sel && !writable(sel)) return;
      const notes = (await fullyLoaded()).filter((n) => n.tags.includes(tag));
      if (notes.length === 0) return;
      setNotes((n) => (n.tags.includes(tag) ? { ...n, tags: n.tags.filter((t) => t !== tag) } : n));
      dropFromSearchIndex();
      let failed = 0;
      for (const n of notes) {
        const nb = notebookOf(n.notebookId);
        const tags = n.tags.filter((t) => t !== tag);
        try {
          if (!nb || isNotesDbReadOnlyPath(nb.path) || !usable(nb)) throw new Error('notebook_locked');
          await writeTags(nb, n.id, tags);
        } catch {
          failed++;
          setNotes((x) => (sameNote(x, n) ? { ...x, tags: n.tags } : x));
        }
      }
      if (failed > 0) get().setError(TAG_DELETE_SOME_FAILED(failed));
    },
    async updateNoteTags(noteId, notebookId, tags) {
      const note = noteOf(noteId, notebookId);
      if (!note || sameTags(note.tags, tags)) return;
      await storeNoteTags(note, [...tags]);
    },
    async addConfirmedTag(noteId, notebookId, tag) {
      const note = noteOf(noteId, notebookId);
      if (!note || tag === '' || note.tags.includes(tag)) return;
      await storeNoteTags(note, [...note.tags, tag]);
    },
    setTagSortKey: (value) => set({ tagSortKey: value }),
    setTagSortDir: (value) => set({ tagSortDir: value }),
    setFacetSortKey: (value) => set({ facetSortKey: value }),
    setFacetSortDir: (value) => set({ facetSortDir: value }),
  };

  function setFacets(notebookId: string, list: FacetDefinition[]) {
    set({
      notebooks: (get().notebooks as Nb[]).map((n) => {
        if (n.id !== notebookId) return n;
        const { facetDefinitions: _, ...rest } = n;
        return list.length > 0 ? { ...rest, facetDefinitions: list } : rest;
      }),
    });
  }
  async function writeTags(nb: Nb, noteId: string, tags: readonly string[]) {
    const value = JSON.stringify(tags);
    await storage.writeNoteField({ id: nb.id, path: nb.path, encrypted: nb.isLocked }, noteId, 'tags', value);
    recordMetaIndexField(nb.path, nb.isLocked, { noteId, field: 'tags', value }, nb.id);
  }
  function bumpEditors(noteIds: readonly string[]) {
    const refresh = { ...get()._forceEditorRefresh };
    for (const id of noteIds) refresh[id] = (refresh[id] ?? 0) + 1;
    set({ _forceEditorRefresh: refresh });
  }
}

function sameTags(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((t, i) => t === b[i]);
}

function withColor(f: Folio, color: string | null): Folio {
  if (color) return { ...f, color };
  const { color: _, ...rest } = f;
  return rest;
}
