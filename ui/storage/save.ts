// The save pipeline of one window: `saveCurrentNote` and `saveNoteById`, the in-flight
// registry that decides which of overlapping saves may move the saved maps, the conflict
// guard before a write and the resolution after a refused one. A conflicting body is
// always escrowed into history before anything replaces it.

import { notesDbLoadNoteContentRev, notesDbLoadNoteTags, notesDbLoadNoteUpdatedAt } from '../client/commands';
import { classifyNotebookRootError, formatOperationError, isNotesDbReadOnlyError, checkNotebookRootState } from '../client/errors';
import type { KeyContext } from '../client/invoke';
import { isMeaningfulBody } from '../client/noteBody';
import { appendOpLog } from '../client/oplog';
import {
  isLockStampCurrent,
  isNotesDbReadOnlyPath,
  isNotesDbKnownOpen,
  markNotesDbWrittenForSave,
  sessionNow,
  sessionSleep,
  settlesWithin,
  takeLockStamp,
  type LockStamp,
} from '../client/sessions';
import { translate } from '../i18n/translator';
import type { AppState } from '../state/store';
import { HistoryGate, writeHistory, type HistoryNote, type HistoryPrefix } from './history';
import { NoteBaseConflictError, BaseRegistry, expectationMatches, noteKey } from './saveBase';
import { refreshNoteCache } from './saveCache';
import { RescueWindow, type RescueRelay } from './rescue';
import { addPendingConflicts, ConflictCopyScanner } from './saveConflictCopies';
import { installSaveHooks } from './saveHooks';
import { reconcileNotesDbAfterSnapshotRestore, type ReconcileTarget } from './saveReconcile';
import {
  rootCheckRefusal,
  rootFs,
  saveEncryptedNote,
  saveNote,
  saveNotesInBatch,
  type BatchSaveEntry,
  type SaveNoteEntry,
  type StorageSaveContext,
  type StorageSaveOptions,
} from './saveStorage';
import type { NoteEntry } from '../state/noteEntry';
import type { HistorySaveSignal } from '../state/records';
import type { SaveNotebook, SaveResult, SaveStoreAccess, SaveWindowPort } from './saveWindowPort';
export type { HistorySaveSignal, SaveNotebook, SaveResult, SaveStoreAccess };

export const SAVE_FAILED_TEXT = 'ノートの保存に失敗しました';
export const SETTLE_DEADLINE_MS = 10_000;
const RESTORE_SECOND_WAITS = 3;

/** A note of a batch save: saved, its refused write resolved (nothing of its row written), failed, or left to a single save. */
export type BatchNoteResult = 'saved' | 'resolved' | 'failed' | 'single';

interface InflightEntry {
  content: string;
  title: string;
  stamp: LockStamp | null;
  encrypted: boolean;
  done: Promise<void>;
  signal(): void;
  rollbackAllowed: boolean;
}

interface InflightKey {
  entries: Set<InflightEntry>;
  latest: InflightEntry | null;
  settleDeadline: number | null;
}

type DbRow = { updated_at: number | null; content: string | null; tags: string | null };
type Outcome = 'proceed' | 'adopted' | 'kept' | 'rebased';

/** Hooks other parts of the window plug in (each optional). */
export interface SaveHooks {
  /** The editor pushes its latest text into the store (a source draft too). */
  editorFlush?: () => void;
  /** The editor hands the changes typed since its last report to the store; cheap when there are none. */
  editorInput?: () => void;
  /** Applies the store's coalesced note updates at once. */
  flushPendingUpdates?: () => void;
  storage?: Pick<StorageSaveContext, 'recordMeta' | 'startPlainThumbnail'>;
}

const norm = (b: string | null | undefined) => (b === '' ? '<p></p>' : b);

function plainText(html: string): string {
  return html
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&')
    .replace(/\s+/g, ' ')
    .trim();
}

function parseTags(json: string | null): string[] | null {
  if (json === null) return null;
  try {
    const v: unknown = JSON.parse(json);
    return Array.isArray(v) ? v.filter((t): t is string => typeof t === 'string') : null;
  } catch {
    return null;
  }
}

/** The per-window save state; none of it is persisted. */
export class SaveWindow implements SaveWindowPort {
  readonly registry = new BaseRegistry();
  readonly gate = new HistoryGate();
  readonly rootLogged = new Set<string>();
  readonly settledLogged = new Set<string>();
  readonly unsavedAttempts = new Set<string>();
  readonly forcedCheck = new Set<string>();
  private readonly inflight = new Map<string, InflightKey>();
  hooks: SaveHooks = {};
  readonly rescue: RescueWindow;
  readonly conflictCopies: ConflictCopyScanner;

  constructor(readonly store: SaveStoreAccess) {
    this.rescue = new RescueWindow(this);
    this.conflictCopies = new ConflictCopyScanner(this);
  }

  // ---- store reading ----

  notes(): SaveNoteEntry[] {
    // Every decision of the pipeline reads the bodies with what was typed so far.
    this.hooks.editorInput?.();
    return this.store.get().notes;
  }
  notebook(id: string): SaveNotebook | undefined {
    return this.store.get().notebooks.find((nb) => nb.id === id);
  }
  findNote(noteId: string, notebookId?: string): SaveNoteEntry | undefined {
    return this.notes().find((n) => n.id === noteId && (notebookId === undefined || n.notebookId === notebookId));
  }
  isEncrypted(note: SaveNoteEntry): boolean {
    const nb = this.notebook(note.notebookId);
    return note.isEncrypted === true || (nb?.encryption !== undefined && nb.encryption !== null);
  }
  isLocked(notebookId: string): boolean {
    return !Object.prototype.hasOwnProperty.call(this.store.get().unlockedKeys, notebookId);
  }
  /** Plain, or encrypted and unlocked. */
  usable(note: SaveNoteEntry): boolean {
    return !this.isEncrypted(note) || !this.isLocked(note.notebookId);
  }
  isViewOnly(notebookId: string): boolean {
    if (this.store.get().readOnlyFutureVersionByNotebook[notebookId] !== undefined) return true;
    const nb = this.notebook(notebookId);
    return nb !== undefined && isNotesDbReadOnlyPath(nb.path);
  }
  saved(key: string): { content: string | undefined; title: string | undefined } {
    const s = this.store.get();
    return { content: own(s._savedContentMap, key), title: own(s._savedTitleMap, key) };
  }
  historyNote(note: SaveNoteEntry): HistoryNote {
    return { id: note.id, path: note.path, encrypted: this.isEncrypted(note), notebookId: note.notebookId };
  }
  keyContext(note: SaveNoteEntry): KeyContext {
    return this.isEncrypted(note) ? { overrideNotebookId: note.notebookId } : { overrideKey: 'plain' };
  }

  // ---- store writing ----

  setSaved(key: string, content: string | undefined, title: string | undefined): void {
    const s = this.store.get();
    this.store.set({ _savedContentMap: withKey(s._savedContentMap, key, content), _savedTitleMap: withKey(s._savedTitleMap, key, title) });
  }
  patchNote(note: SaveNoteEntry, patch: Partial<NoteEntry>): void {
    const notes = this.store.get().notes.map((n) => (n.id === note.id && n.notebookId === note.notebookId ? { ...n, ...patch } : n));
    this.store.set({ notes });
  }
  /** Makes the editor load the note's body again. */
  raiseEditorRefresh(noteId: string): void {
    const refresh = this.store.get()._forceEditorRefresh;
    this.store.set({ _forceEditorRefresh: { ...refresh, [noteId]: (refresh[noteId] ?? 0) + 1 } });
  }
  showError(text: string): void {
    this.store.set({ error: text });
  }
  t(key: string, params?: Record<string, unknown>): string {
    return translate(this.store.get().appLanguage, key, params);
  }

  /** Sets the maps (or only the title's) back to the values before a save, where they still hold that save's. */
  private putBack(
    key: string,
    mine: { content: string; title: string },
    prev: { content: string | undefined; title: string | undefined },
    titleOnly = false,
  ): void {
    const s = this.store.get();
    const contentMap =
      !titleOnly && own(s._savedContentMap, key) === mine.content ? withKey(s._savedContentMap, key, prev.content) : s._savedContentMap;
    const titleMap = own(s._savedTitleMap, key) === mine.title ? withKey(s._savedTitleMap, key, prev.title) : s._savedTitleMap;
    this.store.set({ _savedContentMap: contentMap, _savedTitleMap: titleMap });
  }

  private logRootOnce(key: string, note: SaveNoteEntry, word: string): void {
    if (this.rootLogged.has(key)) return;
    this.rootLogged.add(key);
    void appendOpLog('SAVE_ROOT_NOT_WRITABLE', word, { id: note.id });
  }
  private logSettledOnce(key: string, note: SaveNoteEntry, detail: string): void {
    if (this.settledLogged.has(key)) return;
    this.settledLogged.add(key);
    void appendOpLog('SAVE_SETTLED_AFTER_LOCK', detail, { id: note.id });
  }

  storageContext(): StorageSaveContext {
    return {
      registry: this.registry,
      notebookPath: (id) => this.notebook(id)?.path ?? null,
      ...this.hooks.storage,
    };
  }

  private write(note: SaveNoteEntry, key: string, epoch0: number, fallback: string | undefined, options: StorageSaveOptions) {
    const base = { key, epoch0, fallbackContent: fallback };
    return this.isEncrypted(note)
      ? saveEncryptedNote(this.storageContext(), note, note.notebookId, base, options)
      : saveNote(this.storageContext(), note, base, options);
  }

  // ---- in-flight registry ----

  private isLive(e: InflightEntry): boolean {
    return !e.encrypted || (e.stamp !== null && isLockStampCurrent(e.stamp));
  }
  private liveEntries(key: string): InflightEntry[] {
    return [...(this.inflight.get(key)?.entries ?? [])].filter((e) => this.isLive(e));
  }
  private addEntry(key: string, entry: InflightEntry): void {
    let k = this.inflight.get(key);
    if (!k) this.inflight.set(key, (k = { entries: new Set(), latest: null, settleDeadline: null }));
    k.entries.add(entry);
    k.latest = entry;
  }
  private removeEntry(key: string, entry: InflightEntry): void {
    const k = this.inflight.get(key);
    if (k) {
      k.entries.delete(entry);
      if (k.latest === entry) k.latest = null;
      if (this.liveEntries(key).length === 0) k.settleDeadline = null;
      if (k.entries.size === 0) this.inflight.delete(key);
    }
    entry.signal();
  }
  private isLatest(key: string, entry: InflightEntry): boolean {
    return this.inflight.get(key)?.latest === entry;
  }
  private forbidRollbacks(key: string, except?: InflightEntry): void {
    for (const e of this.inflight.get(key)?.entries ?? []) if (e !== except) e.rollbackAllowed = false;
  }
  hasLiveSave(key: string): boolean {
    return this.liveEntries(key).length > 0;
  }
  /** Waits for the key's running saves until the settle deadline; true when they ended. */
  waitForSaves(key: string): Promise<boolean> {
    return this.waitForLive(key, undefined);
  }

  /** Waits for the key's live saves, until the settle deadline; true when they all ended. */
  private async waitForLive(key: string, callerDeadline: number | undefined): Promise<boolean> {
    const k = this.inflight.get(key);
    if (!k) return true;
    const now = sessionNow();
    k.settleDeadline ??= now + SETTLE_DEADLINE_MS;
    const deadline = callerDeadline === undefined ? k.settleDeadline : Math.min(k.settleDeadline, callerDeadline);
    const live = this.liveEntries(key);
    if (live.length === 0) return true;
    return settlesWithin(Promise.all(live.map((e) => e.done)), Math.max(0, deadline - now));
  }

  // ---- conflict handling ----

  /** Writes a conflicting body into history first; true when kept (or nothing to keep). */
  async escrow(note: SaveNoteEntry, body: string | null | undefined, prefix: HistoryPrefix = 'conflict_local_'): Promise<boolean> {
    if (!isMeaningfulBody(body)) return true;
    const nb = this.notebook(note.notebookId);
    try {
      await writeHistory(this.gate, this.historyNote(note), body, {
        notebookRoot: nb?.path ?? null,
        force: true,
        filenamePrefix: prefix,
        dedupeByContent: true,
      });
      return true;
    } catch (err) {
      console.warn('[save] conflict escrow failed:', err);
      return false;
    }
  }

  /** Takes the stored row into the store, when the shown body is still `current`. */
  async adopt(note: SaveNoteEntry, key: string, epoch0: number, current: string, db: DbRow): Promise<boolean> {
    if (db.content === null) return false;
    const body = db.content === '' ? '<p></p>' : db.content;
    const now = this.findNote(note.id, note.notebookId);
    let applied = false;
    if (now && now.content === current && this.registry.epochOf(key) === epoch0) {
      const tags = parseTags(db.tags);
      this.patchNote(now, { content: body, preview: plainText(body).slice(0, 120), ...(tags ? { tags } : {}) });
      if (this.usable(now)) this.setSaved(key, body, this.saved(key).title);
      this.raiseEditorRefresh(note.id);
      applied = true;
    }
    this.registry.register(key, db.content, db.updated_at);
    this.forcedCheck.delete(key);
    if (!this.isEncrypted(note) || !this.isLocked(note.notebookId)) {
      void refreshNoteCache(note.path, body, this.isEncrypted(note) ? note.notebookId : null);
    }
    return applied;
  }

  private rebase(note: SaveNoteEntry, key: string, db: DbRow): void {
    this.registry.register(key, db.content ?? '', db.updated_at);
    setTimeout(() => void this.saveNoteById(note.id, note.notebookId).catch(() => undefined), 0);
  }

  async resolveConflict(
    phase: 'pre' | 'write',
    note: SaveNoteEntry,
    key: string,
    inputFlag: boolean,
    local: string,
    epoch0: number,
    db: DbRow,
  ): Promise<Outcome> {
    const current = this.findNote(note.id, note.notebookId)?.content ?? '';
    const dbBody = norm(db.content);
    const differs = (a: string | null | undefined, b: string | null | undefined) => norm(a) !== norm(b);
    if (this.registry.epochOf(key) !== epoch0) {
      if (differs(local, db.content) && differs(local, current)) await this.escrow(note, local);
      return 'kept';
    }
    const rev = this.registry.revOf(key);
    if (
      rev !== undefined &&
      db.updated_at !== null &&
      db.updated_at <= rev &&
      isMeaningfulBody(db.content) &&
      isMeaningfulBody(current) &&
      (differs(current, dbBody) || db.updated_at < rev)
    ) {
      if (inputFlag || differs(current, local)) {
        if (phase === 'pre') return 'proceed';
        if (differs(current, dbBody) && !(await this.escrow(note, db.content))) return 'kept';
        if (this.registry.epochOf(key) !== epoch0) return 'kept';
        this.rebase(note, key, db);
        return 'rebased';
      }
      if (differs(current, dbBody)) await this.escrow(note, current);
      return 'kept';
    }
    if (phase === 'pre' && db.content !== null && !isMeaningfulBody(db.content) && isMeaningfulBody(current)) return 'proceed';
    const keep = current !== '' && differs(current, dbBody) ? current : differs(local, dbBody) ? local : null;
    if (keep !== null && !(await this.escrow(note, keep))) return 'kept';
    if (db.content !== null && (isMeaningfulBody(db.content) || !isMeaningfulBody(current))) {
      return (await this.adopt(note, key, epoch0, current, db)) ? 'adopted' : 'kept';
    }
    if (db.content !== null && isMeaningfulBody(current)) {
      this.rebase(note, key, db);
      return 'rebased';
    }
    return 'kept';
  }

  /** Reads the stored row and decides whether the save may go on. */
  async conflictGuard(note: SaveNoteEntry, key: string, epoch0: number, unchanged: boolean): Promise<'proceed' | 'adopted' | 'abort'> {
    const path = this.notebook(note.notebookId)?.path;
    if (!path) return 'abort';
    const k = this.keyContext(note);
    let row: DbRow;
    try {
      // Both reads go out at once; the tags only count when there is a row.
      const [stored, tags] = await Promise.all([
        notesDbLoadNoteContentRev(path, { noteId: note.id }, k),
        notesDbLoadNoteTags(path, { noteId: note.id }, k).then(
          (value) => ({ value }),
          (error: unknown) => ({ error }),
        ),
      ]);
      if (!stored) {
        this.forcedCheck.delete(key);
        return 'proceed';
      }
      if ('error' in tags) throw tags.error;
      row = { updated_at: stored.updated_at, content: stored.content, tags: tags.value };
    } catch (err) {
      console.error('[conflictGuard] conflict check read failed', err);
      return 'abort';
    }
    const exp = await this.registry.expectation(key, epoch0, this.saved(key).content);
    if (exp.kind === 'superseded') return 'proceed';
    if (await expectationMatches(exp.expect, { content: row.content ?? '', updated_at: row.updated_at ?? NaN })) {
      this.forcedCheck.delete(key);
      return 'proceed';
    }
    const outcome = await this.resolveConflict('pre', note, key, !unchanged, note.content, epoch0, row);
    return outcome === 'adopted' ? 'adopted' : outcome === 'proceed' ? 'proceed' : 'abort';
  }

  /**
   * Whether the conflict guard must read the stored row before the write. A save with a body
   * or title to write over a known revision needs no read of its own: its write is made only
   * over that revision and base hash, inside the write's own transaction, and a row another
   * writer changed comes back refused with that row, for the same resolution. A save with
   * nothing to write has no such answer: it reads the stored time, so that another writer's
   * row is still taken in.
   */
  private async guardNeeded(note: SaveNoteEntry, key: string, path: string, writes: boolean): Promise<boolean> {
    if (this.forcedCheck.has(key)) return true;
    const rev = this.registry.revOf(key);
    if (rev === undefined) return true;
    if (writes) return false;
    try {
      const updatedAt = await notesDbLoadNoteUpdatedAt(path, { noteId: note.id }, this.keyContext(note));
      return updatedAt !== null && updatedAt !== rev;
    } catch {
      return true;
    }
  }

  // ---- the saves ----

  async saveCurrentNote(options: { settleDeadline?: number } = {}): Promise<SaveResult> {
    this.hooks.editorFlush?.();
    this.hooks.flushPendingUpdates?.();
    const s0 = this.store.get();
    const selected = s0.selectedNoteId === null ? undefined : this.findNote(s0.selectedNoteId, s0.selectedNotebookId ?? undefined);
    if (selected) {
      const key = noteKey(selected.notebookId, selected.id);
      const saved = this.saved(key);
      if (selected.content === saved.content && selected.title === saved.title && this.hasLiveSave(key)) {
        if (!(await this.waitForLive(key, options.settleDeadline))) return;
      }
    }
    const s = this.store.get();
    const note = s.selectedNoteId === null ? undefined : this.findNote(s.selectedNoteId, s.selectedNotebookId ?? undefined);
    if (!note) return;
    const key = noteKey(note.notebookId, note.id);
    const epoch0 = this.registry.epochOf(key);
    const saved = this.saved(key);
    const differsFromSaved = note.content !== saved.content || note.title !== saved.title;
    if (this.isViewOnly(note.notebookId)) {
      if (differsFromSaved) this.showError(this.t('error.notesDbReadOnlyFuture'));
      return 'readOnlyFuture';
    }
    const encrypted = this.isEncrypted(note);
    // A body never loaded (the list's empty text) is not the note's: nothing of it is written,
    // neither over the stored row nor into the cache beside it.
    if (note.content === '') return;
    if (note.content === '<p></p>' && !differsFromSaved) return;
    const unchanged = !differsFromSaved;
    if (unchanged && s._bodyVerifyPending[key]) return;
    if (encrypted && this.isLocked(note.notebookId)) return;
    const nb = this.notebook(note.notebookId);
    if (!nb) return;
    this.registry.warm(key, saved.content);
    // A body or title to write over a known revision, into a database known to be open: no
    // call before the write. Its command looks at the root just before its transaction and
    // writes only over the base; a refusal of either is dealt with as the checks before the
    // write deal with theirs.
    const direct =
      !unchanged &&
      !this.forcedCheck.has(key) &&
      this.registry.revOf(key) !== undefined &&
      isNotesDbKnownOpen(nb.path, encrypted ? note.notebookId : undefined);
    let guard = false;
    if (!direct) {
      // One round of calls before the write: the root check, and with it the guard's
      // stored-time read when one is needed; the read only reads, and its answer counts only
      // once the root is known writable. The read goes first: the loopback host starts an
      // asynchronous command on a worker at once only while no call waits on its event loop,
      // where the root check runs. A fallback body's hash is computed meanwhile.
      const guardRead = this.guardNeeded(note, key, nb.path, !unchanged);
      await afterIssued();
      const [rootState, guardWanted] = await Promise.all([checkNotebookRootState(rootFs, nb.path), guardRead]);
      if (rootState !== 'writable') {
        this.logRootOnce(key, note, rootState);
        return;
      }
      guard = guardWanted;
      if (guard) {
        const outcome = await this.conflictGuard(note, key, epoch0, unchanged);
        if (outcome !== 'proceed') return;
      }
    }
    const prev = this.saved(key);
    const mine = { content: note.content, title: note.title };
    if (this.usable(note)) this.setSaved(key, mine.content, mine.title);
    if (unchanged) return;

    let signal!: () => void;
    const done = new Promise<void>((r) => (signal = r));
    const entry: InflightEntry = {
      ...mine,
      stamp: encrypted ? takeLockStamp(nb.path) : null,
      encrypted,
      done,
      signal,
      rollbackAllowed: true,
    };
    this.addEntry(key, entry);
    this.store.set({ isSaving: true });
    const liveness = (): 'locked' | 'stale' | null => {
      if (!encrypted) return null;
      if (this.isLocked(note.notebookId)) return 'locked';
      return entry.stamp && !isLockStampCurrent(entry.stamp) ? 'stale' : null;
    };
    try {
      void markNotesDbWrittenForSave(nb.path).catch(() => undefined);
      // The root's answer is still fresh unless the guard ran: the storage save does not ask
      // again, and its write goes out beside the marker. A direct save's storage save checks it.
      const result = await this.write(note, key, epoch0, prev.content, { rootChecked: !direct && !guard });
      if (!result.unchanged) {
        void writeHistory(this.gate, this.historyNote(note), note.content, { notebookRoot: nb.path })
          .then((written) => {
            if (written) this.store.set({ historySaveSignal: { key, nonce: sessionNow() } });
          })
          .catch(() => undefined);
      }
      void refreshNoteCache(note.path, note.content, encrypted ? note.notebookId : null);
      const state = liveness();
      if (state) {
        this.store.set({ isSaving: false });
        this.logSettledOnce(key, note, `${state}:ok`);
        return;
      }
      if (!result.unchanged) this.patchNote(note, { updatedAt: new Date(sessionNow()).toISOString() });
      this.setSaved(key, mine.content, mine.title);
      this.store.set({ isSaving: false });
      this.forbidRollbacks(key, entry);
      this.rootLogged.delete(key);
      this.unsavedAttempts.delete(key);
      if (this.usable(note)) {
        const found = await this.conflictCopies.scan(nb).catch(() => []);
        addPendingConflicts(this.store, found);
      }
      return;
    } catch (err) {
      // A direct save's root check refused it: as when the check before the write refuses.
      const rootRefused = direct ? rootCheckRefusal(err) : null;
      if (rootRefused) {
        if (this.isLatest(key, entry) && entry.rollbackAllowed) this.putBack(key, mine, prev);
        this.store.set({ isSaving: false });
        this.logRootOnce(key, note, rootRefused);
        return;
      }
      const state = liveness();
      if (state) {
        this.store.set({ isSaving: false });
        if (state === 'locked') this.setSaved(key, undefined, undefined);
        else this.putBack(key, mine, prev);
        this.logSettledOnce(key, note, `${state}:fail`);
        return;
      }
      if (err instanceof NoteBaseConflictError) {
        const outcome = await this.resolveConflict('write', note, key, true, note.content, epoch0, {
          updated_at: err.dbUpdatedAt,
          content: err.dbContent,
          tags: err.dbTags,
        });
        // An adopted row set the saved body; this save's title was not written either.
        if (this.isLatest(key, entry) && entry.rollbackAllowed && this.usable(note)) this.putBack(key, mine, prev, outcome === 'adopted');
        this.store.set({ isSaving: false });
        return;
      }
      this.store.set({ isSaving: false });
      const mayRollBack = this.isLatest(key, entry) && entry.rollbackAllowed;
      if (mayRollBack) this.putBack(key, mine, prev);
      if (isNotesDbReadOnlyError(err)) {
        this.showError(this.t('error.notesDbReadOnlyFuture'));
        return 'readOnlyFuture';
      }
      const root = classifyNotebookRootError(err);
      if (root) this.logRootOnce(key, note, root);
      else this.showError(formatOperationError(err, SAVE_FAILED_TEXT, this.t('error.opNotebookFolderIncomplete')));
      if (mayRollBack && this.store.get().selectedNoteId !== note.id && this.usable(note)) {
        const notice = await this.rescue.rescueDetachedNote(note).catch(() => null);
        if (notice) this.showError(notice);
      }
      return;
    } finally {
      this.removeEntry(key, entry);
    }
  }

  async saveNoteById(noteId: string, notebookId?: string): Promise<SaveResult> {
    this.hooks.flushPendingUpdates?.();
    const note = this.findNote(noteId, notebookId);
    if (!note || note.content === '') return;
    const key = noteKey(note.notebookId, note.id);
    const saved = this.saved(key);
    const differs = note.content !== saved.content || note.title !== saved.title;
    if (this.store.get()._bodyVerifyPending[key] && !differs) return;
    if (this.isViewOnly(note.notebookId)) {
      if (differs) this.showError(this.t('error.notesDbReadOnlyFuture'));
      return 'readOnlyFuture';
    }
    const nb = this.notebook(note.notebookId);
    if (!nb) return 'deferredRootUnavailable';
    if (!this.usable(note)) return;
    // The root check and the guard's stored-time read at once, as in saveCurrentNote.
    this.registry.warm(key, saved.content);
    const guardRead = this.guardNeeded(note, key, nb.path, differs);
    await afterIssued();
    const [rootState, guard] = await Promise.all([checkNotebookRootState(rootFs, nb.path), guardRead]);
    if (rootState !== 'writable') return 'deferredRootUnavailable';
    const epoch0 = this.registry.epochOf(key);
    if (guard) {
      if ((await this.conflictGuard(note, key, epoch0, !differs)) !== 'proceed') return;
    }
    const mine = { content: note.content, title: note.title };
    try {
      const result = await this.write(note, key, epoch0, saved.content, { rootChecked: !guard });
      if (!result.unchanged) this.patchNote(note, { updatedAt: new Date(sessionNow()).toISOString() });
      this.setSaved(key, mine.content, mine.title);
      this.forbidRollbacks(key);
      this.rootLogged.delete(key);
      this.unsavedAttempts.delete(key);
    } catch (err) {
      if (err instanceof NoteBaseConflictError) {
        await this.resolveConflict('write', note, key, differs, note.content, epoch0, {
          updated_at: err.dbUpdatedAt,
          content: err.dbContent,
          tags: err.dbTags,
        });
        return;
      }
      if (isNotesDbReadOnlyError(err)) {
        this.showError(this.t('error.notesDbReadOnlyFuture'));
        return 'readOnlyFuture';
      }
      const root = classifyNotebookRootError(err);
      if (root) {
        this.logRootOnce(key, note, root);
        return 'deferredRootUnavailable';
      }
      this.showError(formatOperationError(err, SAVE_FAILED_TEXT, this.t('error.opNotebookFolderIncomplete')));
    }
  }

  /**
   * Saves many notes of one notebook as saveNoteById saves each, their rows written in one
   * transaction per back-end call. A note whose stored revision this window knows is written
   * over exactly that revision, so a row another writer changed comes back refused and is
   * resolved as a refused write of saveNoteById is; a note without a known revision (or due
   * for a check) is answered 'single', for the caller to save on its own. The notes in
   * `withTags` have their tag lists written in the same transaction.
   */
  async saveNotesById(
    notebookId: string,
    noteIds: readonly string[],
    withTags: ReadonlySet<string>,
  ): Promise<Map<string, BatchNoteResult>> {
    this.hooks.flushPendingUpdates?.();
    const out = new Map<string, BatchNoteResult>();
    const nb = this.notebook(notebookId);
    const viewOnly = this.isViewOnly(notebookId);
    type Item = BatchSaveEntry & { differs: boolean; encrypted: boolean };
    const items: Item[] = [];
    for (const id of noteIds) {
      const note = this.findNote(id, notebookId);
      if (!note || note.content === '') {
        out.set(id, 'saved');
        continue;
      }
      const key = noteKey(notebookId, id);
      const saved = this.saved(key);
      const differs = note.content !== saved.content || note.title !== saved.title;
      if (viewOnly || !nb) {
        if (viewOnly && differs) this.showError(this.t('error.notesDbReadOnlyFuture'));
        out.set(id, 'failed');
      } else if ((this.store.get()._bodyVerifyPending[key] && !differs) || !this.usable(note)) out.set(id, 'saved');
      else if (this.forcedCheck.has(key) || this.registry.revOf(key) === undefined) out.set(id, 'single');
      else
        items.push({
          note,
          base: { key, epoch0: this.registry.epochOf(key), fallbackContent: saved.content },
          writeTags: withTags.has(id),
          differs,
          encrypted: this.isEncrypted(note),
        });
    }
    if (!nb || items.length === 0) return out;
    const rootState = await checkNotebookRootState(rootFs, nb.path);
    for (const encrypted of [false, true]) {
      const group = items.filter((x) => x.encrypted === encrypted);
      if (group.length === 0) continue;
      if (rootState !== 'writable') {
        for (const x of group) out.set(x.note.id, 'failed');
        continue;
      }
      let outcomes;
      try {
        outcomes = await saveNotesInBatch(this.storageContext(), notebookId, encrypted, group);
      } catch (err) {
        for (const x of group) out.set(x.note.id, 'failed');
        if (isNotesDbReadOnlyError(err)) this.showError(this.t('error.notesDbReadOnlyFuture'));
        else if (classifyNotebookRootError(err))
          for (const x of group) this.logRootOnce(x.base.key, x.note, classifyNotebookRootError(err)!);
        else this.showError(formatOperationError(err, SAVE_FAILED_TEXT, this.t('error.opNotebookFolderIncomplete')));
        continue;
      }
      const stamped = new Set<string>();
      const savedNow: Item[] = [];
      for (const [i, x] of group.entries()) {
        const o = outcomes[i];
        out.set(x.note.id, o.kind === 'saved' ? 'saved' : 'resolved');
        if (o.kind === 'saved') {
          if (!o.unchanged) stamped.add(x.note.id);
          savedNow.push(x);
          continue;
        }
        await this.resolveConflict('write', x.note, x.base.key, x.differs, x.note.content, x.base.epoch0, {
          updated_at: o.error.dbUpdatedAt,
          content: o.error.dbContent,
          tags: o.error.dbTags,
        });
      }
      // One store update for the whole batch, as each single save's would leave it.
      const s = this.store.get();
      const updatedAt = new Date(sessionNow()).toISOString();
      const contentMap = { ...s._savedContentMap };
      const titleMap = { ...s._savedTitleMap };
      for (const x of savedNow) {
        contentMap[x.base.key] = x.note.content;
        titleMap[x.base.key] = x.note.title;
        this.forbidRollbacks(x.base.key);
        this.rootLogged.delete(x.base.key);
        this.unsavedAttempts.delete(x.base.key);
      }
      const notes =
        stamped.size === 0 ? s.notes : s.notes.map((n) => (n.notebookId === notebookId && stamped.has(n.id) ? { ...n, updatedAt } : n));
      this.store.set({ notes, _savedContentMap: contentMap, _savedTitleMap: titleMap });
    }
    return out;
  }

  /**
   * Makes a history version the note's body. The current body is kept as a history file
   * first, and the restore waits for the next whole second, so that the save's own history
   * file cannot take the same second-resolution name.
   */
  async restoreNoteFromHistory(version: string): Promise<boolean> {
    this.hooks.flushPendingUpdates?.();
    const s = this.store.get();
    const note = s.selectedNoteId === null ? undefined : this.findNote(s.selectedNoteId, s.selectedNotebookId ?? undefined);
    const nb = note && this.notebook(note.notebookId);
    if (!note || !nb || note.content === '' || this.isViewOnly(note.notebookId) || !this.usable(note)) {
      this.showError(this.t('history.restore_failed'));
      return false;
    }
    const before = note.content;
    if (before !== version) {
      try {
        await writeHistory(this.gate, this.historyNote(note), before, { notebookRoot: nb.path, force: true });
      } catch {
        this.showError(this.t('history.restore_backup_failed'));
        return false;
      }
      const nextSecond = Math.floor(sessionNow() / 1000) * 1000 + 1000;
      for (let i = 0; i < RESTORE_SECOND_WAITS && sessionNow() < nextSecond; i++)
        await sessionSleep(Math.min(1000, nextSecond - sessionNow()));
      if (sessionNow() < nextSecond) {
        this.showError(this.t('history.restore_failed'));
        return false;
      }
    }
    this.hooks.flushPendingUpdates?.();
    const now = this.findNote(note.id, note.notebookId);
    if (this.store.get().selectedNoteId !== note.id || !now || now.content !== before) {
      this.showError(this.t('history.restore_aborted_changed'));
      return false;
    }
    this.patchNote(now, { content: version });
    this.raiseEditorRefresh(note.id);
    await this.saveCurrentNote();
    return true;
  }

  /** The reconcile after a snapshot restore, leaving out the open note and unsaved ones. */
  reconcileAfterSnapshotRestore(t: ReconcileTarget) {
    return reconcileNotesDbAfterSnapshotRestore(
      t,
      this.gate,
      (id) =>
        this.store.get().selectedNoteId === id ||
        this.notes().some((n) => n.id === id && this.noteSaveState(n.id, n.notebookId) === 'unsaved'),
    );
  }

  /** The note save state: "saved", "unknown", "unsaved" or "titleOnly". */
  noteSaveState(noteId: string, notebookId: string): 'saved' | 'unknown' | 'unsaved' | 'titleOnly' {
    const note = this.findNote(noteId, notebookId);
    if (!note) return 'saved';
    const key = noteKey(notebookId, noteId);
    const saved = this.saved(key);
    if (note.content === saved.content && note.title === saved.title && !this.hasLiveSave(key)) return 'saved';
    if (note.content === '') return 'unknown';
    if (this.hasLiveSave(key) || note.content !== saved.content) return 'unsaved';
    return 'titleOnly';
  }

  /**
   * After a body was written by a storage save outside this pipeline: it becomes the base
   * (with the row's revision when the notebook path is given) and the saved body, and no
   * save still running for the key may roll the saved maps back over it.
   */
  async finalizeDirectNoteSave(a: {
    noteId: string;
    notebookId: string;
    notebookPath?: string | null;
    content: string;
    title: string;
  }): Promise<void> {
    const key = noteKey(a.notebookId, a.noteId);
    this.forbidRollbacks(key);
    this.registry.register(key, a.content, null);
    const epoch = this.registry.epochOf(key);
    this.setSaved(key, a.content, a.title);
    if (!a.notebookPath) return;
    const note = this.findNote(a.noteId, a.notebookId);
    const rev = await notesDbLoadNoteUpdatedAt(a.notebookPath, { noteId: a.noteId }, note ? this.keyContext(note) : undefined).catch(
      () => null,
    );
    if (typeof rev === 'number') this.registry.attachRev(key, epoch, rev);
  }
}

/**
 * Resolves once calls started before it in this turn have been handed to the bridge: a
 * database call reaches it after a few microtasks (its session step), a page service call
 * at once. Only the order of calls on the wire depends on it, never an outcome.
 */
async function afterIssued(): Promise<void> {
  for (let i = 0; i < ISSUE_TICKS; i++) await Promise.resolve();
}
const ISSUE_TICKS = 4;

function own(map: Record<string, string>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
}

function withKey(map: Record<string, string>, key: string, value: string | undefined): Record<string, string> {
  const next = { ...map };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}

export type NoteSaveState = ReturnType<SaveWindow['noteSaveState']>;

// The save state of each store, found by the store's state getter.
const windowsByGetter = new WeakMap<() => AppState, SaveWindow>();

/** The save pipeline of a store (its base registry, hooks and marks). */
export function saveWindowOf(store: { getState(): AppState }): SaveWindow {
  const w = windowsByGetter.get(store.getState);
  if (!w) throw new Error('the store has no save pipeline');
  return w;
}

/** The store actions of the save pipeline, for one store. */
export function createSaveActions(get: () => AppState, set: (partial: Partial<AppState>) => void) {
  const w = new SaveWindow({ get, set });
  installSaveHooks(w);
  windowsByGetter.set(get, w);
  const rescue = w.rescue;
  return {
    saveCurrentNote: (options?: { settleDeadline?: number }) => w.saveCurrentNote(options),
    saveNoteById: (noteId: string, notebookId?: string) => w.saveNoteById(noteId, notebookId),
    flushPendingNoteUpdates: () => w.hooks.flushPendingUpdates?.(),
    _getNoteSaveState: (noteId: string, notebookId: string) => w.noteSaveState(noteId, notebookId),
    ensureSavedOrRescue: async (note: SaveNoteEntry) => (await rescue.ensureSavedOrRescueDetailed(note)).notice,
    ensureSavedOrRescueDetailed: (
      note: SaveNoteEntry,
      options?: { titleOnlyAsSaved?: boolean; titledNotice?: boolean; silent?: boolean },
    ) => rescue.ensureSavedOrRescueDetailed(note, options),
    saveNoteByIdOrRescue: (noteId: string) => rescue.saveNoteByIdOrRescue(noteId),
    rescueUnsavedAttempts: () => rescue.rescueUnsavedAttempts(),
    _onSubwindowRescued: (relay: RescueRelay) => rescue.onSubwindowRescued(relay),
    _rescueUnsavedToHistory: (note: SaveNoteEntry, content?: string) => rescue.rescueUnsavedToHistory(note, content),
    _rescueDetachedNote: (note: SaveNoteEntry) => rescue.rescueDetachedNote(note),
    rescueEditedContent: (note: SaveNoteEntry, body: string) => rescue.rescueEditedContent(note, body),
    /** After the notebooks are loaded and after an unlock: rescued bodies go back into history. */
    returnRescuedNotes: () => rescue.returnRescuedNotes(),
    restoreNoteFromHistory: (version: string) => w.restoreNoteFromHistory(version),
    finalizeDirectNoteSave: (a: Parameters<SaveWindow['finalizeDirectNoteSave']>[0]) => w.finalizeDirectNoteSave(a),
    /** Records what the database holds for the note (its body and title as shown; undefined forgets them), the base of its unsaved check. */
    _syncSavedMaps: (key: string, content: string | undefined, title: string | undefined) => w.setSaved(key, content, title),
  };
}

export type SaveActions = ReturnType<typeof createSaveActions>;

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends SaveActions {}
}
