// Bodies that could not be saved are kept rather than lost: first as a history file of the
// note, and when the notebook folder itself is gone, as rescue files in the application
// data folder. Those are returned into the note's history once the notebook is back.

import { decryptNoteData } from '../client/commandWrappers';
import { notesDbLoadNoteMeta, rescueNoteWrite } from '../client/commands';
import { checkNotebookRootState, classifyNotebookRootError, ensureDirUnderRoot, relativePathUnderRoot } from '../client/errors';
import { joinPath, normalizePath } from '../client/helpers';
import { UNRECOVERABLE_MARKER, localStamp } from '../client/noteBody';
import { appendOpLog } from '../client/oplog';
import type { EncryptedBlob } from '../client/records';
import { sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import { HISTORY_DIR, historyText, pruneHistory, writeHistory, writeHistoryNamed } from './history';
import { bodySha256, noteKey } from './saveBase';
import type { SaveNotebook, SaveWindowPort } from './saveWindowPort';
import { rootFs, type SaveNoteEntry } from './saveStorage';

export type RescueResult = 'empty' | 'rescued' | 'rescued-outside' | 'rescued-outside-kept' | 'failed';
export type SaveState = 'saved' | 'unknown' | 'unsaved' | 'titleOnly';

const NOTICE: Record<Exclude<RescueResult, 'empty'>, string> = {
  rescued: 'save.rescued_to_history',
  'rescued-outside': 'save.rescued_outside_vault',
  'rescued-outside-kept': 'save.rescued_outside_vault_kept',
  failed: 'save.rescue_failed',
};
const TITLED_NOTICES_KEPT = 32;
const RETURN_ATTEMPTS = 5;

export interface RescueMeta {
  v: 1;
  noteId: string;
  notebookId: string;
  fingerprint: string | null;
  rescuedAt: number;
  isEncrypted: boolean;
}

export interface RescueRelay {
  kind: Exclude<RescueResult, 'empty'> | 'titleOnly';
  title: string;
  notebookId: string;
}

/** A rescue meta file of exactly the known shape, or null. */
export function parseRescueMeta(text: string): RescueMeta | null {
  let m: unknown;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof m !== 'object' || m === null || Array.isArray(m)) return null;
  const r = m as Record<string, unknown>;
  const keys = Object.keys(r).sort().join(',');
  if (keys !== 'fingerprint,isEncrypted,noteId,notebookId,rescuedAt,v') return null;
  if (r.v !== 1 || typeof r.noteId !== 'string' || typeof r.notebookId !== 'string' || typeof r.isEncrypted !== 'boolean') return null;
  if (r.fingerprint !== null && typeof r.fingerprint !== 'string') return null;
  if (typeof r.rescuedAt !== 'number' || !Number.isSafeInteger(r.rescuedAt) || r.rescuedAt <= 0) return null;
  return r as unknown as RescueMeta;
}

/** The stem of a rescue file: the local stamp, "_" and the note id made safe for a name. */
export function rescueStem(noteId: string, ms: number): string {
  const safe = noteId.replace(/[^A-Za-z0-9_-]/g, '_').slice(0, 100);
  return `${localStamp(ms)}_${safe === '' ? 'note' : safe}`;
}

const isEncryptedNotebook = (nb: SaveNotebook) => nb.encryption !== undefined && nb.encryption !== null;
const saltOf = (nb: SaveNotebook) => {
  const salt = (nb.encryption as { salt?: unknown } | null | undefined)?.salt;
  return typeof salt === 'string' && salt !== '' ? salt : undefined;
};

interface RememberedNotebook {
  path: string;
  salt?: string;
  persistentId?: string;
}

/** The rescue state of one window (never persisted). */
export class RescueWindow {
  private readonly results = new Map<string, { body: string; result: RescueResult }>();
  private readonly remembered = new Map<string, RememberedNotebook>();
  private readonly inFlight = new Map<string, Promise<RescueRelay | null>>();
  readonly titledNotices: { text: string; notebookId: string }[] = [];
  private returnSignature: string | null = null;
  private returnRun: Promise<void> | null = null;
  private returnAgain = false;

  constructor(private readonly w: SaveWindowPort) {}

  private vaultPath(): string {
    return this.w.store.get().vaultPath ?? '';
  }

  /** Keeps what identifies each listed notebook, so that one that went away can still be named. */
  rememberNotebooks(): void {
    for (const nb of this.w.store.get().notebooks as SaveNotebook[]) {
      this.remembered.set(`${this.vaultPath()}|${nb.id}`, { path: nb.path, salt: saltOf(nb), persistentId: nb.persistentId });
    }
  }

  async fingerprint(notebookId: string): Promise<string | null> {
    this.rememberNotebooks();
    const r = this.remembered.get(`${this.vaultPath()}|${notebookId}`);
    if (r?.salt) return `enc:${await bodySha256(r.salt)}`;
    if (r?.persistentId) return `pid:${r.persistentId}`;
    return null;
  }

  private notice(note: SaveNoteEntry, result: RescueResult, titled: boolean): string | null {
    if (result === 'empty') return null;
    if (!titled) return this.w.t(NOTICE[result]);
    const title = note.title.trim() === '' ? this.w.t('common.untitled') : note.title;
    const text = this.w.t(`${NOTICE[result]}_titled`, { title });
    this.titledNotices.push({ text, notebookId: note.notebookId });
    if (this.titledNotices.length > TITLED_NOTICES_KEPT) this.titledNotices.splice(0, this.titledNotices.length - TITLED_NOTICES_KEPT);
    return text;
  }

  /** Shows the notice for a rescue a sub-window reported, naming its note. */
  onSubwindowRescued(relay: RescueRelay): void {
    if (relay.kind === 'titleOnly') return this.w.showError(this.w.t('save.title_unsaved_notice'));
    if (!(relay.kind in NOTICE)) return;
    const notice = this.notice(
      { title: typeof relay.title === 'string' ? relay.title : '', notebookId: relay.notebookId } as SaveNoteEntry,
      relay.kind,
      true,
    );
    if (notice) this.w.showError(notice);
  }

  async rescueUnsavedToHistory(note: SaveNoteEntry, content?: string): Promise<RescueResult> {
    const current = this.w.findNote(note.id, note.notebookId) ?? note;
    const body = content ?? current.content;
    if (body === '' || body === UNRECOVERABLE_MARKER || this.w.isViewOnly(note.notebookId)) return 'empty';
    const key = noteKey(note.notebookId, note.id);
    const before = this.results.get(key);
    if (before && before.body === body) return before.result;
    this.rememberNotebooks();
    const root = this.w.notebook(note.notebookId)?.path ?? this.remembered.get(`${this.vaultPath()}|${note.notebookId}`)?.path ?? null;
    let result: RescueResult;
    try {
      const written = await writeHistory(this.w.gate, this.w.historyNote(current), body, { notebookRoot: root, force: true });
      result = written ? 'rescued' : 'failed';
    } catch (err) {
      result = classifyNotebookRootError(err) ? await this.rescueOutside(current, body) : 'failed';
    }
    if (this.w.usable(current)) this.results.set(key, { body, result });
    return result;
  }

  private async rescueOutside(note: SaveNoteEntry, body: string): Promise<RescueResult> {
    try {
      const isEncrypted = this.w.isEncrypted(note);
      const now = sessionNow();
      const text = await historyText(this.w.historyNote(note), body);
      const fingerprint = await this.fingerprint(note.notebookId);
      const meta: RescueMeta = { v: 1, noteId: note.id, notebookId: note.notebookId, fingerprint, rescuedAt: now, isEncrypted };
      await rescueNoteWrite({ stem: rescueStem(note.id, now), isEncrypted, body: text, metaJson: JSON.stringify(meta) });
      this.returnSignature = null;
      return fingerprint ? 'rescued-outside' : 'rescued-outside-kept';
    } catch (err) {
      console.warn('[rescue] outside the vault failed:', err);
      return 'failed';
    }
  }

  async rescueDetachedNote(note: SaveNoteEntry): Promise<string | null> {
    return this.notice(note, await this.rescueUnsavedToHistory(note), false);
  }

  async rescueEditedContent(note: SaveNoteEntry, body: string): Promise<string | null> {
    return this.notice(note, await this.rescueUnsavedToHistory(note, body), false);
  }

  async ensureSavedOrRescueDetailed(
    note: SaveNoteEntry,
    options: { titleOnlyAsSaved?: boolean; titledNotice?: boolean; silent?: boolean } = {},
  ): Promise<{ state: SaveState | 'error'; result?: RescueResult; notice: string | null }> {
    try {
      let state = this.w.noteSaveState(note.id, note.notebookId);
      if (state === 'titleOnly' && options.titleOnlyAsSaved) return { state, notice: null };
      if (state === 'titleOnly' && this.w.store.get().selectedNoteId === note.id) {
        await this.w.saveCurrentNote();
        state = this.w.noteSaveState(note.id, note.notebookId);
      }
      // A save still running is not a failed one: it is waited for (until the settle
      // deadline) before its body is taken for lost.
      if (state === 'unsaved' && (await this.w.waitForSaves(noteKey(note.notebookId, note.id))))
        state = this.w.noteSaveState(note.id, note.notebookId);
      if (state === 'saved' || state === 'unknown') return { state, notice: null };
      if (state === 'titleOnly') {
        const notice = this.w.t('save.title_unsaved_notice');
        if (!options.silent) this.w.showError(notice);
        return { state, notice };
      }
      const result = await this.rescueUnsavedToHistory(note);
      const notice = this.notice(note, result, options.titledNotice === true);
      if (notice && !options.silent) this.w.showError(notice);
      return { state, result, notice };
    } catch (err) {
      void appendOpLog('SAVE_RESCUE_FAIL', String(err), { id: note.id });
      return { state: 'error', notice: null };
    }
  }

  async saveNoteByIdOrRescue(noteId: string): Promise<{ saveResult: unknown; relay: RescueRelay | null }> {
    const saveResult = await this.w.saveNoteById(noteId);
    if (saveResult === 'readOnlyFuture') return { saveResult, relay: null };
    const note = this.w.findNote(noteId);
    if (!note) return { saveResult, relay: null };
    return { saveResult, relay: await this.relay(note) };
  }

  /** A rescue for a note left unsaved; concurrent relays of one body share one rescue. */
  private relay(note: SaveNoteEntry): Promise<RescueRelay | null> {
    const key = noteKey(note.notebookId, note.id);
    const state = this.w.noteSaveState(note.id, note.notebookId);
    if (state !== 'unsaved') {
      this.w.unsavedAttempts.delete(key);
      return Promise.resolve(state === 'titleOnly' ? { kind: 'titleOnly', title: note.title, notebookId: note.notebookId } : null);
    }
    const flightKey = `${key}|${note.content}`;
    const running = this.inFlight.get(flightKey);
    if (running) return running;
    this.w.unsavedAttempts.add(key);
    const run = (async (): Promise<RescueRelay | null> => {
      const result = await this.rescueUnsavedToHistory(note);
      if (result === 'empty' || result === 'rescued') this.w.unsavedAttempts.delete(key);
      if (result === 'empty') return null;
      return { kind: result, title: note.title, notebookId: note.notebookId };
    })().finally(() => this.inFlight.delete(flightKey));
    this.inFlight.set(flightKey, run);
    return run;
  }

  async rescueUnsavedAttempts(): Promise<RescueRelay[]> {
    const relays: RescueRelay[] = [];
    for (const key of [...this.w.unsavedAttempts]) {
      const sep = key.indexOf('::');
      const note = this.w.findNote(key.slice(sep + 2), key.slice(0, sep));
      if (!note) {
        this.w.unsavedAttempts.delete(key);
        continue;
      }
      const relay = await this.relay(note);
      if (relay) relays.push(relay);
    }
    return relays;
  }

  // ---- returning rescued bodies ----

  /** Brings rescued bodies back into their notes' history; one run at a time per window. */
  returnRescuedNotes(): Promise<void> {
    if (this.returnRun) {
      this.returnAgain = true;
      return this.returnRun;
    }
    const loop = async () => {
      do {
        this.returnAgain = false;
        await this.returnOnce().catch((err: unknown) => console.warn('[rescue] return failed:', err));
      } while (this.returnAgain);
    };
    this.returnRun = loop().finally(() => (this.returnRun = null));
    return this.returnRun;
  }

  private usableNotebooks(): SaveNotebook[] {
    const trash = joinPath(this.vaultPath(), '.trash');
    return (this.w.store.get().notebooks as SaveNotebook[]).filter(
      (nb) =>
        relativePathUnderRoot(trash, nb.path) === null &&
        (!isEncryptedNotebook(nb) || !this.w.isLocked(nb.id)) &&
        !this.w.isViewOnly(nb.id),
    );
  }

  private async returnOnce(): Promise<void> {
    const usable = await Promise.all(this.usableNotebooks().map(async (nb) => ({ nb, fp: await this.fingerprint(nb.id) })));
    const signature = JSON.stringify(usable.map((u) => [u.fp, normalizePath(u.nb.path)]).sort());
    if (signature === this.returnSignature) return;
    this.returnSignature = signature;
    const dir = joinPath(await fs.resolveDirectory('appLocalData'), 'rescue', 'notes');
    const names = new Set((await fs.readDir(dir).catch(() => [])).filter((e) => e.isFile).map((e) => e.name));
    let firstTitle: string | null = null;
    for (const name of [...names].sort()) {
      if (!name.endsWith('.json')) continue;
      const stem = name.slice(0, -'.json'.length);
      const meta = parseRescueMeta(await fs.readTextFile(joinPath(dir, name)).catch(() => ''));
      if (!meta) continue;
      const bodyName = `${stem}${meta.isEncrypted ? '.enc' : '.html'}`;
      if (!names.has(bodyName) || meta.fingerprint === null) continue;
      const matches = usable.filter((u) => u.fp === meta.fingerprint);
      if (matches.length !== 1) continue;
      const title = await this.returnOne(matches[0].nb, meta, joinPath(dir, name), joinPath(dir, bodyName)).catch(() => null);
      if (title !== null) firstTitle ??= title;
    }
    if (firstTitle !== null)
      this.w.showError(this.w.t('save.rescue_returned', { title: firstTitle.trim() === '' ? this.w.t('common.untitled') : firstTitle }));
  }

  /** Returns one rescued body; answers the note's title, or null when it stays rescued. */
  private async returnOne(nb: SaveNotebook, meta: RescueMeta, metaPath: string, bodyPath: string): Promise<string | null> {
    if (isEncryptedNotebook(nb) !== meta.isEncrypted) return null;
    if ((await checkNotebookRootState(rootFs, nb.path)) !== 'writable') return null;
    const key = meta.isEncrypted ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' };
    const row = await notesDbLoadNoteMeta(nb.path, { noteId: meta.noteId }, key);
    if (!row || row.trashed_at !== null) return null;
    const text = await fs.readTextFile(bodyPath);
    const folder = joinPath(nb.path, `shard_${String(row.shard_num ?? 1).padStart(4, '0')}`, meta.noteId);
    const rel = relativePathUnderRoot(nb.path, joinPath(folder, HISTORY_DIR));
    if (rel === null) return null;
    const historyDir = await ensureDirUnderRoot(rootFs, nb.path, rel);
    const ext = meta.isEncrypted ? '.enc' : '.html';
    let target: string | null = null;
    let created = false;
    for (let i = 0; i < RETURN_ATTEMPTS && target === null; i++) {
      const written = await writeHistoryNamed(historyDir, '', ext, text, meta.rescuedAt + i * 1000, meta.rescuedAt, 1);
      if (written) {
        target = written;
        created = true;
        break;
      }
      // A name already holding this very text is the body returned by an earlier run.
      const existing = joinPath(historyDir, `${localStamp(meta.rescuedAt + i * 1000)}${ext}`);
      if ((await fs.readTextFile(existing).catch(() => null)) === text) target = existing;
    }
    if (target === null) return null;
    try {
      if ((await fs.readTextFile(target)) !== text) throw new Error('rescue_readback_mismatch');
      if (meta.isEncrypted && (await decryptNoteData(JSON.parse(text) as EncryptedBlob, nb.id)) === '')
        throw new Error('rescue_readback_empty');
    } catch (err) {
      if (created) await fs.remove(target).catch(() => undefined);
      throw err;
    }
    await fs.remove(bodyPath);
    await fs.remove(metaPath);
    await pruneHistory(folder);
    return row.title;
  }
}
