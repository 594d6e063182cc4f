// The store actions that move note bodies in and out of the store outside the save itself:
// selecting a note loads its body (and registers the save base), edits change the record,
// a body changed elsewhere is reloaded, and notes are created, duplicated and deleted
// through the storage routines. Records change only after storage succeeded.

import { notesDbLoadNoteContentRev, notesDbLoadNoteMeta, notesDbLoadNoteTags } from '../client/commands';
import { notesDbLoadAllMeta, notesDbUpdateThumbnail } from '../client/commandWrappers';
import { formatOperationError, isSqliteMalformedError } from '../client/errors';
import { joinPath } from '../client/helpers';
import type { KeyContext } from '../client/invoke';
import { isMeaningfulBody } from '../client/noteBody';
import { markNoteCountDirty } from '../client/noteCount';
import { isLockStampCurrent, notesDbClose, sessionNow, sessionTimers, takeLockStamp } from '../client/sessions';
import { whenNotebookOpened } from '../client/notebookSelection';
import { fs } from '../client/shell';
import type { EditorNote, NoteEditorPorts } from './editorContracts';
import { EMPTY_STORED_BODY, encryptedThumbnailOf } from './storedHtml';
import type { AppState, AppStore } from '../state/store';
import { translate } from '../i18n/translator';
import { isoFromMs, noteEntryFromMeta, type NoteEntry } from '../state/noteEntry';
import { findNotebook, isEncryptedNotebook, type ListNotebook } from './paging';
import { searchServices } from './search';
import { ForegroundPosts, type PostTarget } from './foregroundPosts';
import {
  createNote,
  duplicateNote as duplicateNoteFolder,
  ensureNotePersistedForDelete,
  NotEnoughSpace,
  NOTEINFO,
  openNotebookDb,
  readEncryptedNoteContent,
  type NotebookRef,
} from './noteBodies';
import { NoteBodyLoader, previewOf, type BodyRecord, type BodyStorePorts } from './noteBodyLoad';
import { PendingNoteUpdates } from './notePending';
import { readEncryptedNoteResources, type RollbackRecord } from './resourceList';
import { joinFolios } from './folioStorage';
import { DATA_DIR } from './resourcePaths';
import { saveWindowOf, type SaveWindow } from './save';
import { noteKey } from './saveBase';
import { saveEncryptedNote, saveNote, type SaveNoteEntry } from './saveStorage';
import type { EncryptedResourceEntry } from './resourceTypes';
import { noteCountShown } from './noteCountShown';

export const SELECT_NOTEBOOK_TEXT = 'ノートブックを選択してください';
export const CREATE_FAILED_TEXT = 'ノートの作成に失敗しました';
export const DUPLICATE_FAILED_TEXT = 'ノートの複製に失敗しました';
export const DELETE_SAVE_FAILED_TEXT = 'ノートの保存に失敗したため削除を中断しました';
export const DELETE_FAILED_TEXT = 'ノートの削除に失敗しました';
export const DUPLICATE_FOLIOS_PARTIAL_TEXT = 'フォリオ所属の引き継ぎに一部失敗しました';

export type NotNewer = 'keep' | 'retreatThenReplace';

export interface NoteBodyActions {
  selectNote(noteId: string | null): Promise<void>;
  retryNoteBodyLoad(noteId: string, notebookId: string): Promise<void>;
  updateNoteContent(noteId: string, notebookId: string, body: string, options?: { fromEditor?: boolean; userInput?: boolean }): boolean;
  updateNoteTitle(noteId: string, title: string): void;
  ensureNoteContent(noteId: string): Promise<void>;
  /** `reloadResources`: the row's resource lists too, and its theme, creation time and folios. */
  reloadNoteFromDb(noteId: string, options?: { reloadResources?: boolean; notNewer?: NotNewer }): Promise<'kept-not-newer' | void>;
  createNewNote(title?: string, options?: { skipSelect?: boolean }): Promise<NoteEntry | null>;
  duplicateNote(noteId: string): Promise<NoteEntry | null>;
  _ensureNotePersistedForDelete(noteId: string, which: 'current' | 'byId'): Promise<boolean>;
  deleteCurrentNote(): Promise<boolean>;
  deleteNoteById(noteId: string): Promise<boolean>;
  loadSingleNoteForWindow(noteId: string, notebookId: string): Promise<void>;
  establishWindowBaseFromReceived(noteId: string, notebookId: string, body: string): Promise<void>;
  replaceWindowBaseOnReceive(noteId: string, notebookId: string, body: string): void;
  insertNoteFromDbById(noteId: string, notebookId: string): Promise<void>;
  mergeTitleIntoContent(noteId: string): Promise<'merged' | 'skipped' | 'failed'>;
  forceReloadChangedMaterializedNotes(options?: { excludeDirtyNoteId?: string | null }): Promise<void>;
  runForegroundPost<T>(target: PostTarget, work: () => Promise<T>): Promise<T>;
  /** Before bulk work: resolves once no foreground post runs, or after 30 s (false). */
  waitForForegroundPosts(): Promise<boolean>;
  isForegroundPostNote(noteId: string, notebookId: string): boolean;
  /** Drops the note's entry from the pending conflicts. */
  clearConflict(noteId: string): void;
  /** Keeps a detected resource rollback of a note, in place of any earlier one of that note. */
  reportRollbackDetection(detection: RollbackRecord): void;
  clearRollbackDetection(noteId: string): void;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends NoteBodyActions {}
}

/** Moves a note to the trash; the trash's own module plugs in its full move. */
export type NoteTrashMover = (notebook: ListNotebook, note: NoteEntry, store: AppStore) => Promise<void>;

const notebookRef = (nb: ListNotebook): NotebookRef => ({ id: nb.id, path: nb.path, isEncrypted: isEncryptedNotebook(nb) });

let trashMover: NoteTrashMover = async () => {
  throw new Error('the trash move is not plugged in');
};

export function setNoteTrashMover(mover: NoteTrashMover): void {
  trashMover = mover;
}

const keyOf = (nb: ListNotebook): KeyContext => (isEncryptedNotebook(nb) ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' });
const shownBody = (b: string | null | undefined) => (b == null || b === '' ? EMPTY_STORED_BODY : b);
const hasImage = (body: string) => /<img\b/i.test(body);
const escapeHtml = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
/** The encrypted-file extension of a notebook record ("" when none is set). */
const encryptedExtOf = (nb: ListNotebook) => String((nb as { encryption?: { file_extension?: unknown } }).encryption?.file_extension ?? '');

/** Thumbnail fields of an encrypted note's record for a body: cleared when it has no image. */
function derivedThumbnailFields(body: string, list: unknown): Partial<NoteEntry> | null {
  if (!hasImage(body)) return { thumbnailResourceId: undefined, thumbnailMime: undefined };
  const thumb = encryptedThumbnailOf(body, Array.isArray(list) ? (list as EncryptedResourceEntry[]) : []);
  return thumb ? { thumbnailResourceId: thumb.resourceId, thumbnailMime: thumb.mime ?? undefined } : null;
}

function parseList(text: string | null | undefined): unknown[] {
  try {
    const v: unknown = JSON.parse(text ?? '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function parseTags(text: string | null): string[] | null {
  if (text === null) return null;
  const v = parseList(text);
  return v.filter((t): t is string => typeof t === 'string');
}

export function noteBodyActions(store: AppStore): NoteBodyActions {
  const get = (): AppState => store.getState();
  const set = (patch: Partial<AppState>) => store.setState(patch);
  const save = (): SaveWindow => saveWindowOf(store);
  const t = (key: string) => translate(get().appLanguage, key);
  // The bodies with what the editor has taken in since it last reported.
  const notes = () => {
    save().hooks.editorInput?.();
    return get().notes;
  };
  // A new note first in the list. A reload of the list that ran while the note was being made
  // may already hold its row; the note is then listed once, not twice.
  const withNewEntry = (entry: NoteEntry) => [entry, ...notes().filter((n) => !(n.id === entry.id && n.notebookId === entry.notebookId))];
  const findNote = (noteId: string, notebookId?: string) =>
    notes().find((n) => n.id === noteId && (notebookId === undefined || n.notebookId === notebookId));
  const selectedRecord = (noteId: string) => findNote(noteId, get().selectedNotebookId ?? undefined) ?? findNote(noteId);
  const usable = (nb: ListNotebook) => !isEncryptedNotebook(nb) || get().isNotebookUnlocked(nb.id);
  const patch = (note: NoteEntry, fields: Partial<NoteEntry>) =>
    set({ notes: notes().map((n) => (n.id === note.id && n.notebookId === note.notebookId ? { ...n, ...fields } : n)) });
  const folderError = () => t('error.opNotebookFolderIncomplete');

  function byKey(key: string): NoteEntry | undefined {
    return notes().find((n) => noteKey(n.notebookId, n.id) === key);
  }
  function setKeyed(field: '_noteBodyLoadError' | '_bodyVerifyPending', key: string, value: unknown) {
    const next = { ...(get()[field] as Record<string, unknown>) };
    if (value === null || value === false) delete next[key];
    else next[key] = value;
    set({ [field]: next } as Partial<AppState>);
  }

  const bodyPorts: BodyStorePorts = {
    record(key): BodyRecord | undefined {
      const n = byKey(key);
      const nb = n && findNotebook(store, n.notebookId);
      if (!n || !nb) return undefined;
      return {
        id: n.id,
        notebookId: n.notebookId,
        content: n.content,
        preview: n.preview,
        path: n.path,
        notebookPath: nb.path,
        isEncrypted: isEncryptedNotebook(nb),
      };
    },
    setBody(key, body, preview) {
      const n = byKey(key);
      if (n) patch(n, { content: body, preview, hasImage: hasImage(body) });
    },
    setSaved(key, body) {
      get()._syncSavedMaps(key, body, save().saved(key).title ?? byKey(key)?.title);
    },
    setLoadError: (key, error) => setKeyed('_noteBodyLoadError', key, error),
    setVerifyPending: (key, pending) => setKeyed('_bodyVerifyPending', key, pending),
    refreshEditor: (key) => {
      const n = byKey(key);
      if (n) save().raiseEditorRefresh(n.id);
    },
    registerBase: (key, body, rev) => save().registry.register(key, body, rev ?? null),
    attachRev: (key, rev) => save().registry.attachRev(key, save().registry.epochOf(key), rev),
    notebookUsable: (id) => {
      const nb = findNotebook(store, id);
      return !!nb && usable(nb);
    },
    viewOnly: (id) => save().isViewOnly(id),
  };
  const loader = new NoteBodyLoader(bodyPorts, sessionTimers);

  const pending = new PendingNoteUpdates(
    {
      contentOf: (key) => byKey(key)?.content,
      patch: (updates) =>
        set({
          notes: notes().map((n) => (updates.has(noteKey(n.notebookId, n.id)) ? { ...n, ...updates.get(noteKey(n.notebookId, n.id)) } : n)),
        }),
      registerBase: (key, body, rev, shown) => {
        save().registry.register(key, body, rev);
        get()._syncSavedMaps(key, shown, save().saved(key).title ?? byKey(key)?.title);
      },
    },
    sessionTimers,
  );
  function queuePending(key: string, update: Parameters<PendingNoteUpdates['queue']>[1]) {
    // The save pipeline merges what is queued before it reads a body.
    save().hooks.flushPendingUpdates = () => pending.flush();
    pending.queue(key, update);
  }

  const posts = new ForegroundPosts(
    {
      lockedEncrypted: (id) => {
        const nb = findNotebook(store, id);
        return !!nb && isEncryptedNotebook(nb) && !get().isNotebookUnlocked(id);
      },
      closeDatabase: (path) => notesDbClose(path),
    },
    sessionTimers,
  );

  /** An encrypted note never opened: its body (row, else body file), list and thumbnail, queued. */
  async function ensureEncryptedContent(note: NoteEntry, nb: ListNotebook): Promise<void> {
    const stamp = takeLockStamp(nb.path);
    const ext = encryptedExtOf(nb);
    let row: { content: string | null; updated_at: number | null } | null;
    try {
      await openNotebookDb(notebookRef(nb));
      row = await notesDbLoadNoteContentRev(nb.path, { noteId: note.id }, keyOf(nb));
    } catch {
      row = null;
    }
    let body = row?.content ?? null;
    let rev = row?.updated_at ?? null;
    if (body === null) {
      body = await readEncryptedNoteContent(note.path, nb.id, ext).catch(() => null);
      rev = null;
    }
    if (body === null || !isLockStampCurrent(stamp)) return;
    const shown = shownBody(body);
    const fields: Record<string, unknown> = { content: shown, preview: previewOf(shown), hasImage: hasImage(shown) };
    let list: unknown = note.encryptedResources;
    if (!Array.isArray(list)) {
      const read = await readEncryptedNoteResources(note.path, ext, nb.id).catch(() => null);
      if (read?.ok) {
        list = fields.encryptedResources = read.resources;
        fields.encryptedResourceFolders = read.resourceFolders;
      }
    }
    if (!isLockStampCurrent(stamp)) return;
    const thumb = note.thumbnailExplicit ? null : derivedThumbnailFields(shown, list);
    if (thumb?.thumbnailResourceId) {
      Object.assign(fields, thumb);
      if (!note.thumbnailResourceId && !save().isViewOnly(nb.id)) {
        await notesDbUpdateThumbnail(
          nb.path,
          note.id,
          { thumbnailResourceId: thumb.thumbnailResourceId, thumbnailMime: thumb.thumbnailMime ?? null },
          keyOf(nb),
        ).catch(() => undefined);
      }
    }
    queuePending(noteKey(nb.id, note.id), { fields, base: { body, rev } });
  }

  async function loadBody(note: NoteEntry): Promise<void> {
    const nb = findNotebook(store, note.notebookId);
    if (!nb || !usable(nb) || note.content !== '') return;
    await loader.load(noteKey(note.notebookId, note.id));
  }

  function addToSearchIndex(entry: NoteEntry, nb: ListNotebook) {
    const index = get()._searchIndex;
    if (index) set({ _searchIndex: [...index, { note: entry, notebookName: nb.name ?? '', plain: '', rev: entry.updatedAt }] });
  }
  function dropFromSearchIndex(note: NoteEntry) {
    const index = get()._searchIndex;
    if (index) set({ _searchIndex: index.filter((e) => !(e.note.id === note.id && e.note.notebookId === note.notebookId)) });
  }
  function changeNoteCount(nb: ListNotebook, by: number) {
    noteCountShown(store).changed(nb, by);
    markNoteCountDirty(nb.path);
  }
  async function entryOf(nb: ListNotebook, noteId: string): Promise<NoteEntry> {
    const meta = await notesDbLoadNoteMeta(nb.path, { noteId }, keyOf(nb));
    if (!meta) throw new Error(`note not found: ${noteId}`);
    return noteEntryFromMeta(meta, { id: nb.id, path: nb.path, isEncrypted: isEncryptedNotebook(nb) });
  }

  /** Common checks of the actions that write a note of a notebook; the error shown when refused. */
  function writeRefusal(nb: ListNotebook | null): string | null {
    if (!nb) return SELECT_NOTEBOOK_TEXT;
    if (save().isViewOnly(nb.id)) return t('error.notesDbReadOnlyFuture');
    if (!usable(nb)) return t('app.notebook_locked');
    return null;
  }

  const actions: NoteBodyActions = {
    async selectNote(noteId) {
      const s = get();
      if (s.selectedNoteId !== null && s.selectedNoteId !== noteId) {
        const previous = selectedRecord(s.selectedNoteId);
        await s.saveCurrentNote();
        // A body that could not be written is kept in history before the selection moves.
        if (previous) await s.ensureSavedOrRescue(previous as SaveNoteEntry).catch(() => null);
      }
      set({ selectedNoteId: noteId });
      if (noteId === null) return;
      const note = selectedRecord(noteId);
      if (note) await loadBody(note);
    },

    async retryNoteBodyLoad(noteId, notebookId) {
      await loader.retry(noteKey(notebookId, noteId));
    },

    updateNoteContent(noteId, notebookId, body, options = {}) {
      if (options.fromEditor && !options.userInput) return false;
      const note = findNote(noteId, notebookId);
      if (!note) return false;
      const nb = findNotebook(store, notebookId);
      const thumb = nb && isEncryptedNotebook(nb) && !note.thumbnailExplicit ? derivedThumbnailFields(body, note.encryptedResources) : null;
      patch(note, { content: body, preview: previewOf(body), hasImage: hasImage(body), ...thumb });
      searchServices(store).markBodyChanged(notebookId, noteId);
      return true;
    },

    updateNoteTitle(noteId, title) {
      const note = selectedRecord(noteId);
      if (!note) return;
      patch(note, { title });
      const index = get()._searchIndex;
      if (index)
        set({
          _searchIndex: index.map((e) =>
            e.note.id === noteId && e.note.notebookId === note.notebookId ? { ...e, note: { ...e.note, title } } : e,
          ),
        });
    },

    async ensureNoteContent(noteId) {
      const note = selectedRecord(noteId);
      const nb = note && findNotebook(store, note.notebookId);
      if (!note || !nb || note.content !== '' || !usable(nb)) return;
      if (isEncryptedNotebook(nb)) return ensureEncryptedContent(note, nb);
      await openNotebookDb(notebookRef(nb));
      const row = await notesDbLoadNoteContentRev(nb.path, { noteId }, keyOf(nb));
      const now = findNote(noteId, note.notebookId);
      if (!row || !now || now.content !== '') return;
      const key = noteKey(note.notebookId, noteId);
      const body = shownBody(row.content);
      save().registry.register(key, row.content ?? '', row.updated_at);
      patch(now, { content: body, preview: previewOf(body), hasImage: hasImage(body) });
      get()._syncSavedMaps(key, body, save().saved(key).title ?? now.title);
    },

    async reloadNoteFromDb(noteId, options = {}) {
      const note = selectedRecord(noteId);
      const nb = note && findNotebook(store, note.notebookId);
      if (!note || !nb || !usable(nb)) return;
      const stamp = takeLockStamp(nb.path);
      const k = keyOf(nb);
      // What the window shows now: a body typed into while the row is read is newer than
      // the row, and stays.
      const shownAtStart = note.content;
      await openNotebookDb(notebookRef(nb));
      const row = await notesDbLoadNoteContentRev(nb.path, { noteId }, k);
      if (!row) return;
      let tags: string[] | null;
      let lists: Partial<NoteEntry> = {};
      if (options.reloadResources) {
        const meta = await notesDbLoadNoteMeta(nb.path, { noteId }, k);
        tags = meta ? parseTags(meta.tags) : null;
        if (meta) {
          // The row's own fields that the window which wrote it may have set meanwhile.
          const row = noteEntryFromMeta(meta, notebookRef(nb));
          lists = {
            encryptedResources: parseList(meta.encrypted_resources),
            encryptedResourceFolders: parseList(meta.encrypted_resource_folders),
            theme: row.theme,
            createdAt: row.createdAt,
            createdAtMs: row.createdAtMs,
            memberFolioIds: row.memberFolioIds,
          };
        }
      } else {
        tags = parseTags(await notesDbLoadNoteTags(nb.path, { noteId }, k));
      }
      const w = save();
      const key = noteKey(note.notebookId, noteId);
      const epoch0 = w.registry.epochOf(key);
      const current = findNote(noteId, note.notebookId)?.content ?? '';
      const rev = w.registry.revOf(key);
      if (options.notNewer && rev !== undefined && row.updated_at !== null && row.updated_at <= rev) {
        const older = row.updated_at < rev;
        if (isMeaningfulBody(current) && isMeaningfulBody(row.content) && (shownBody(current) !== shownBody(row.content) || older)) {
          // The shown body is kept as history before anything may replace it.
          const escrowed = await w.escrow(findNote(noteId, note.notebookId) as SaveNoteEntry, current);
          const changed = findNote(noteId, note.notebookId)?.content !== current || w.registry.epochOf(key) !== epoch0;
          if (options.notNewer === 'keep' || older || !escrowed || changed) return 'kept-not-newer';
        }
      }
      const now = findNote(noteId, note.notebookId);
      if (!now || !isLockStampCurrent(stamp)) return;
      if (now.content !== shownAtStart && now.content !== '') return 'kept-not-newer';
      const body = shownBody(row.content);
      w.registry.register(key, row.content ?? '', row.updated_at);
      // The row's time goes with its body: the window shows when the note was last written.
      const updated = row.updated_at !== null ? { updatedAt: isoFromMs(row.updated_at) } : {};
      patch(now, { content: body, preview: previewOf(body), hasImage: hasImage(body), ...updated, ...(tags ? { tags } : {}), ...lists });
      get()._syncSavedMaps(key, body, w.saved(key).title ?? now.title);
    },

    async createNewNote(title = '', options = {}) {
      const s = get();
      const nb = s.vaultPath ? findNotebook(store, s.selectedNotebookId) : null;
      const refusal = writeRefusal(nb);
      if (refusal !== null || !nb) {
        set({ error: refusal });
        return null;
      }
      if (s.selectedNoteId !== null) {
        const previous = selectedRecord(s.selectedNoteId);
        await s.saveCurrentNote();
        if (previous) await s.ensureSavedOrRescue(previous as SaveNoteEntry).catch(() => null);
      }
      try {
        // A notebook whose selection is still opening may not have its database yet.
        await whenNotebookOpened(nb.path);
        const made = await createNote(notebookRef(nb), title);
        const entry: NoteEntry = { ...(await entryOf(nb, made.id)), content: EMPTY_STORED_BODY, preview: '' };
        const key = noteKey(nb.id, made.id);
        save().registry.register(key, '', made.updatedAt);
        get()._syncSavedMaps(key, EMPTY_STORED_BODY, entry.title);
        set({ notes: withNewEntry(entry) });
        posts.noteCreated(nb.path, key);
        changeNoteCount(nb, 1);
        addToSearchIndex(entry, nb);
        if (!options.skipSelect) set({ selectedNoteId: entry.id });
        return entry;
      } catch (err) {
        set({ error: formatOperationError(err, CREATE_FAILED_TEXT, folderError()) });
        return null;
      }
    },

    async duplicateNote(noteId) {
      const source = selectedRecord(noteId);
      const nb = source ? findNotebook(store, source.notebookId) : null;
      const refusal = writeRefusal(nb);
      if (refusal !== null || !nb || !source) {
        if (refusal) set({ error: refusal });
        return null;
      }
      if (get().selectedNoteId === noteId) await get().saveCurrentNote();
      try {
        let info: Record<string, unknown> | undefined;
        if (!isEncryptedNotebook(nb)) {
          const text = await fs.readTextFile(joinPath(source.path, DATA_DIR, NOTEINFO)).catch(() => null);
          try {
            const parsed: unknown = text === null ? null : JSON.parse(text);
            if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) info = parsed as Record<string, unknown>;
          } catch {
            info = undefined;
          }
        }
        const copyTitle = (title: string) => translate(get().appLanguage, 'notelist.copy_title', { title });
        const made = await duplicateNoteFolder(notebookRef(nb), { id: source.id, path: source.path, info }, { copyTitle });
        const entry = await entryOf(nb, made.id);
        set({ notes: withNewEntry(entry) });
        changeNoteCount(nb, 1);
        addToSearchIndex(entry, nb);
        // The copy belongs where its source does; a folio that cannot take it leaves the copy as it is.
        const joined = await joinFolios(
          { id: nb.id, path: nb.path, encrypted: isEncryptedNotebook(nb), unlocked: usable(nb) },
          made.id,
          made.sourceFolioIds,
        );
        const copy = findNote(made.id, nb.id);
        if (copy && joined.memberFolioIds.length > 0) patch(copy, { memberFolioIds: joined.memberFolioIds });
        if (joined.failed > 0) set({ error: DUPLICATE_FOLIOS_PARTIAL_TEXT });
        return findNote(made.id, nb.id) ?? entry;
      } catch (err) {
        // The space check's own text says what is missing.
        set({ error: err instanceof NotEnoughSpace ? err.message : formatOperationError(err, DUPLICATE_FAILED_TEXT, folderError()) });
        return null;
      }
    },

    _ensureNotePersistedForDelete(noteId, which) {
      const w = save();
      const note = selectedRecord(noteId);
      if (!note) return Promise.resolve(true);
      const key = noteKey(note.notebookId, noteId);
      const now = () => findNote(noteId, note.notebookId);
      return ensureNotePersistedForDelete(
        {
          flushEditor: get().selectedNoteId === noteId ? w.hooks.editorFlush : undefined,
          body: () => now()?.content ?? null,
          saved: () => ({ body: w.saved(key).content, inFlight: w.hasLiveSave(key) }),
          settle: () => w.waitForSaves(key),
          save: async () => {
            if (which === 'current') await w.saveCurrentNote();
            else await w.saveNoteById(noteId, note.notebookId);
          },
        },
        which,
      );
    },

    async deleteCurrentNote() {
      const id = get().selectedNoteId;
      return id === null ? false : remove(id, 'current');
    },

    async deleteNoteById(noteId) {
      return remove(noteId, 'byId');
    },

    async loadSingleNoteForWindow(noteId, notebookId) {
      const nb = findNotebook(store, notebookId);
      if (nb && !isEncryptedNotebook(nb)) {
        try {
          await openNotebookDb(notebookRef(nb));
          const [entry, row] = await Promise.all([entryOf(nb, noteId), notesDbLoadNoteContentRev(nb.path, { noteId }, keyOf(nb))]);
          if (!row) throw new Error(`note not found: ${noteId}`);
          const body = shownBody(row.content);
          const key = noteKey(nb.id, noteId);
          save().registry.register(key, row.content ?? '', row.updated_at);
          const others = notes().filter((n) => !(n.id === noteId && n.notebookId === nb.id));
          set({
            notes: [{ ...entry, content: body, preview: previewOf(body), hasImage: hasImage(body) }, ...others],
            selectedNotebookId: nb.id,
            selectedNoteId: noteId,
          });
          get()._syncSavedMaps(key, body, entry.title);
          return;
        } catch {
          // The ordinary selection below reports what is wrong.
        }
      }
      await get().selectNotebook(notebookId);
      await actions.selectNote(noteId);
    },

    async establishWindowBaseFromReceived(noteId, notebookId, body) {
      const nb = findNotebook(store, notebookId);
      if (!nb || isEncryptedNotebook(nb)) return;
      const key = noteKey(notebookId, noteId);
      const epoch = save().registry.epochOf(key);
      await openNotebookDb(notebookRef(nb));
      const row = await notesDbLoadNoteContentRev(nb.path, { noteId }, keyOf(nb));
      if (!row || row.updated_at === null || shownBody(row.content) !== shownBody(body)) return;
      if (epoch === 0 && save().registry.epochOf(key) === 0) save().registry.register(key, row.content ?? '', row.updated_at);
      else save().registry.attachRev(key, epoch, row.updated_at);
    },

    replaceWindowBaseOnReceive(noteId, notebookId, body) {
      save().registry.register(noteKey(notebookId, noteId), body, null);
    },

    async insertNoteFromDbById(noteId, notebookId) {
      const nb = findNotebook(store, notebookId);
      const wanted = () => get().selectedNotebookId === notebookId && !findNote(noteId, notebookId);
      if (!nb || !usable(nb) || !wanted()) return;
      await openNotebookDb(notebookRef(nb));
      const entry = await entryOf(nb, noteId).catch(() => null);
      if (!entry || !wanted()) return;
      set({ notes: [entry, ...notes()] });
      changeNoteCount(nb, 1);
    },

    async mergeTitleIntoContent(noteId) {
      const note = selectedRecord(noteId);
      if (!note || note.title.trim() === '') return 'skipped';
      const nb = findNotebook(store, note.notebookId);
      if (!nb || save().isViewOnly(nb.id) || !usable(nb)) return 'failed';
      const w = save();
      try {
        await openNotebookDb(notebookRef(nb));
        const row = await notesDbLoadNoteContentRev(nb.path, { noteId }, keyOf(nb));
        const stored = row?.content ?? note.content;
        const merged = `<p>${escapeHtml(note.title)}</p>${stored === EMPTY_STORED_BODY ? '' : stored}`;
        const entry: SaveNoteEntry = { ...note, content: merged, title: '' };
        if (isEncryptedNotebook(nb)) await saveEncryptedNote(w.storageContext(), entry, nb.id);
        else await saveNote(w.storageContext(), entry);
        const now = findNote(noteId, note.notebookId);
        if (now)
          patch(now, {
            content: merged,
            title: '',
            preview: previewOf(merged),
            hasImage: hasImage(merged),
            updatedAt: new Date(sessionNow()).toISOString(),
          });
        actions.updateNoteTitle(noteId, '');
        searchServices(store).markBodyChanged(note.notebookId, noteId);
        if (get().selectedNoteId === noteId) w.raiseEditorRefresh(noteId);
        await w.finalizeDirectNoteSave({ noteId, notebookId: nb.id, notebookPath: nb.path, content: merged, title: '' });
        return 'merged';
      } catch (err) {
        console.warn('[notes] title into body failed:', err);
        return 'failed';
      }
    },

    async forceReloadChangedMaterializedNotes(options = {}) {
      const nb = findNotebook(store, get().selectedNotebookId);
      if (!nb || !usable(nb)) return;
      await openNotebookDb(notebookRef(nb));
      const rows = await notesDbLoadAllMeta(nb.path, keyOf(nb));
      const changed = new Set<string>();
      for (const r of rows) {
        const note = findNote(r.id, nb.id);
        if (!note || note.id === options.excludeDirtyNoteId || note.content === '' || note.content === EMPTY_STORED_BODY) continue;
        const rev = save().registry.revOf(noteKey(nb.id, note.id));
        if (rev !== undefined && r.updated_at > rev) changed.add(note.id);
      }
      for (const id of changed) await actions.reloadNoteFromDb(id);
    },

    runForegroundPost(target, work) {
      return posts.run(target, work);
    },

    waitForForegroundPosts() {
      return posts.waitForIdle();
    },

    isForegroundPostNote(noteId, notebookId) {
      return posts.isPostNote(noteKey(notebookId, noteId));
    },

    clearConflict(noteId) {
      const pending = get().conflictPending;
      if (pending.some((c) => c.noteId === noteId)) set({ conflictPending: pending.filter((c) => c.noteId !== noteId) });
    },

    reportRollbackDetection(detection) {
      const entry: RollbackRecord = {
        notebookId: detection.notebookId,
        noteId: detection.noteId,
        count: detection.count,
        detectedAt: detection.detectedAt,
      };
      const others = get().rollbackDetections.filter((d) => !(d.noteId === entry.noteId && d.notebookId === entry.notebookId));
      set({ rollbackDetections: [...others, entry] });
    },

    clearRollbackDetection(noteId) {
      const kept = get().rollbackDetections;
      if (kept.some((d) => d.noteId === noteId)) set({ rollbackDetections: kept.filter((d) => d.noteId !== noteId) });
    },
  };

  async function remove(noteId: string, which: 'current' | 'byId'): Promise<boolean> {
    const note = selectedRecord(noteId);
    const nb = note ? findNotebook(store, note.notebookId) : null;
    if (!note || !nb) return false;
    if (save().isViewOnly(nb.id)) {
      set({ error: t('error.notesDbReadOnlyFuture') });
      return false;
    }
    // The drive serves the note's files from its folder; the folder stays until the drive lets go.
    const mount = get().winfspMount;
    if (which === 'byId' && mount && mount.noteId === note.id && mount.notebookId === note.notebookId) {
      set({ error: t('note.winfsp_mounted_delete_blocked') });
      return false;
    }
    if (!(await actions._ensureNotePersistedForDelete(noteId, which))) {
      set({ error: DELETE_SAVE_FAILED_TEXT });
      return false;
    }
    try {
      await trashMover(nb, note, store);
    } catch (err) {
      set({ error: isSqliteMalformedError(err) ? t('error.dbMalformed') : formatOperationError(err, DELETE_FAILED_TEXT, folderError()) });
      return false;
    }
    set({
      notes: notes().filter((n) => !(n.id === note.id && n.notebookId === note.notebookId)),
      ...(get().selectedNoteId === noteId ? { selectedNoteId: null } : {}),
    });
    changeNoteCount(nb, -1);
    dropFromSearchIndex(note);
    return true;
  }

  return actions;
}

/** The selected note as the editor shows it, or null. */
export function selectedEditorNote(store: AppStore): EditorNote | null {
  const s = store.getState();
  const note = s.notes.find((n) => n.id === s.selectedNoteId && n.notebookId === s.selectedNotebookId);
  if (!note) return null;
  return {
    id: note.id,
    notebookId: note.notebookId,
    title: note.title,
    content: note.content,
    tags: note.tags,
    path: note.path,
    isEncrypted: note.isEncrypted,
  };
}

/** The editor's reports of one note, into the store and the save pipeline. */
export function editorStorePorts(
  store: AppStore,
  note: Pick<EditorNote, 'id' | 'notebookId'>,
): Pick<NoteEditorPorts, 'onContentChange'> & { onSave(trigger?: 'autosave'): Promise<void> } {
  return {
    onContentChange: (html, userInput) =>
      void store.getState().updateNoteContent(note.id, note.notebookId, html, { fromEditor: true, userInput }),
    onSave: async () => {
      const s = store.getState();
      // A save asked for a note no longer selected writes that note by id.
      if (s.selectedNoteId === note.id && s.selectedNotebookId === note.notebookId) await s.saveCurrentNote();
      else await s.saveNoteById(note.id, note.notebookId);
    },
  };
}
