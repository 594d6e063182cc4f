// One note window's own bookkeeping: the edit and saved counters that tell whether it holds
// unsaved work, its saves (one at a time, each waiting for the one before), its close with
// the discard question, the key hand-over of an encrypted notebook, and its answers to the
// other windows' news about the same note.

import { notesDbLoadFolios } from '../client/commands';
import { appendOpLog } from '../client/oplog';
import type { FolioRow } from '../client/records';
import { createCoalescedRuns, raceTimeout } from '../window/chain';
import type { FramePorts, RescueResult } from '../window/framePorts';
import { RESOURCE_WRITE_WAIT_MS } from '../window/gateSave';
import { translate } from '../i18n/translator';
import type { AppStore } from '../state/store';
import type { NoteEntry } from '../state/noteEntry';
import { plainNameAndEmoji } from '../storage/folioRows';
import { findNotebook, isEncryptedNotebook } from '../storage/paging';
import { saveWindowOf } from '../storage/save';
import { noteKey } from '../storage/saveBase';

export type NoteWindowSaveResult = 'clean' | 'refused' | 'unknown' | 'deferred' | 'saved' | 'partial' | 'rescued' | 'failed';

export const READ_ONLY_CLOSE_ERROR = 'notes_db_read_only_future: save refused (read-only notebook)';
export const OUTSIDE_CHANGE_RELOAD_MS = 1_000;

/** What the window needs from its surroundings; each is a real routine in the page, a fake in unit tests. */
export interface NoteWindowPorts {
  /** Sends a window event (to all, or to `main` for the events meant for it). */
  send(event: 'note-window-updated' | 'subwindow-note-rescued' | 'note-ready' | 'note-window-init', payload: unknown): Promise<void>;
  /** Asks a yes/no question; false when declined. */
  ask(message: string, title: string, ok: string, cancel: string): Promise<boolean>;
  destroyWindow(): Promise<void>;
  frame: Pick<FramePorts, 'waitEncryptedResourceWrites' | 'flushIndexWrites'>;
  storage: Pick<Storage, 'setItem'> | null;
}

export interface NoteWindowQuery {
  noteId: string;
  notebookId: string;
  label: string;
  encrypted: boolean;
}

type Listener = () => void;
type Compare = 'saved' | 'savedAtStart' | 'unsaved';

function compare(saved: string | undefined, now: string | undefined, atStart: string): Compare {
  if (saved !== undefined && saved === now) return 'saved';
  if (saved !== undefined && saved === atStart) return 'savedAtStart';
  return 'unsaved';
}

const RESCUED = new Set(['rescued', 'rescued-outside', 'rescued-outside-kept']);
// How many more saves a close runs while each one finds words that arrived during the last.
const CLOSE_SAVE_ROUNDS = 3;

export class NoteWindowSession {
  editCount = 0;
  savedCount = 0;
  revoked = false;
  rescue: { kind: RescueResult['kind']; title: string } | null = null;
  /** The last record the main window sent. */
  received: NoteEntry | null = null;
  folios: FolioRow[] = [];
  /** The source-mode draft of the editor goes in before each save. */
  applySourceDraft: () => void = () => undefined;
  /** Makes the editor show the body the store holds now. */
  refreshEditor: () => void = () => undefined;
  private chain: Promise<unknown> = Promise.resolve();
  private closing = false;
  private attached: Promise<void> | null = null;
  private outsideTimer: ReturnType<typeof setTimeout> | null = null;
  // The reloads: news that comes during one is answered by one more after it, since a reload
  // that landed during another's read would make that one keep the older body.
  private readonly reloads = createCoalescedRuns();
  private readonly listeners = new Set<Listener>();

  constructor(
    readonly store: AppStore,
    readonly q: NoteWindowQuery,
    private readonly ports: NoteWindowPorts,
  ) {}

  onChange(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
  private notify(): void {
    for (const l of this.listeners) l();
  }

  note(): NoteEntry | undefined {
    return this.store.getState().notes.find((n) => n.id === this.q.noteId && n.notebookId === this.q.notebookId);
  }

  dirty(): boolean {
    return this.editCount !== this.savedCount;
  }

  /** The editor's change was taken by the store, or the title changed. */
  edited(): void {
    this.editCount++;
    this.notify();
  }

  /** Saves the note; a request waits for the one before it. */
  save(trigger?: 'autosave'): Promise<NoteWindowSaveResult> {
    const run = this.chain.then(() => this.saveOnce(trigger));
    this.chain = run.catch(() => undefined);
    return run;
  }

  /** Resolves once the saves asked for so far have ended. */
  savesDone(): Promise<unknown> {
    return this.chain;
  }

  private async saveOnce(trigger?: 'autosave'): Promise<NoteWindowSaveResult> {
    this.applySourceDraft();
    if (!this.dirty()) return 'clean';
    if (this.revoked) return 'refused';
    const key = noteKey(this.q.notebookId, this.q.noteId);
    let atStart = this.note();
    const errorBefore = this.store.getState().error;
    for (let round = 0; round < 2; round++) {
      const count = this.editCount;
      atStart = this.note();
      if (!atStart || atStart.content === '') return 'unknown';
      const content = atStart.content;
      const title = atStart.title;
      let result: unknown;
      try {
        result = await this.store.getState().saveNoteById(this.q.noteId, this.q.notebookId);
      } catch (err) {
        console.error('[NoteWindow] saveNoteById threw', err);
      }
      if (result === 'readOnlyFuture') return 'refused';
      if (trigger === 'autosave' && result === 'deferredRootUnavailable') return 'deferred';
      const s = this.store.getState();
      const now = this.note();
      const c = compare(s._savedContentMap[key], now?.content, content);
      const t = compare(s._savedTitleMap[key], now?.title, title);
      if (c === 'saved' && t === 'saved') {
        this.savedCount = this.editCount;
        return this.afterSave('saved');
      }
      // The body went in while the title moved on meanwhile: once more for the title.
      if (c === 'saved' && t === 'unsaved' && round === 0) continue;
      if (c !== 'unsaved' && t !== 'unsaved') {
        this.savedCount = count;
        return this.afterSave('partial');
      }
      break;
    }
    if (trigger !== 'autosave' && atStart) {
      const kept = await this.store
        .getState()
        .ensureSavedOrRescueDetailed(atStart, { silent: true })
        .catch(() => null);
      if (kept?.result && RESCUED.has(kept.result)) {
        this.rescue = { kind: kept.result as RescueResult['kind'], title: atStart.title };
        return 'rescued';
      }
    }
    if (this.store.getState().error === errorBefore)
      this.store.setState({ error: translate(this.store.getState().appLanguage, 'nw.save_failed_discard_title') });
    return 'failed';
  }

  private async afterSave(result: 'saved' | 'partial'): Promise<NoteWindowSaveResult> {
    this.notify();
    await this.ports.send('note-window-updated', { notebookId: this.q.notebookId, noteId: this.q.noteId }).catch(() => undefined);
    return result;
  }

  /**
   * Closes the window after saving. `fromButton`: the bar's close button, which remembers the
   * window's size and the panel's visibility first. Resolves to false when the window stays.
   */
  async close(options: { fromButton: boolean; showInfo: boolean }): Promise<boolean> {
    if (this.closing) return false;
    this.closing = true;
    try {
      if (options.fromButton) this.rememberSize(options.showInfo);
      let error: string | null = null;
      let result = await this.save();
      if (result === 'unknown' && this.dirty()) result = await this.save();
      // Keys typed just before the close can reach the note while its save runs: that save
      // went in as it began, and the next one takes what came after it.
      for (let round = 0; result === 'partial' && this.dirty() && round < CLOSE_SAVE_ROUNDS; round++) result = await this.save();
      if (result === 'refused') error = READ_ONLY_CLOSE_ERROR;
      else if (this.dirty() && !(result === 'rescued' && this.rescue)) error = `save on close incomplete: ${result}`;
      if (error !== null) {
        console.error('save on close failed', error);
        await appendOpLog('NOTE_WINDOW_CLOSE_SAVE_FAILED', 'save on window close failed', { id: this.q.noteId, extra: error }).catch(
          () => undefined,
        );
        const t = (k: string) => translate(this.store.getState().appLanguage, k);
        const discard = await this.ports
          .ask(t('nw.save_failed_discard_body'), t('nw.save_failed_discard_title'), t('nw.save_failed_discard_confirm'), t('common.cancel'))
          .catch(() => false);
        if (!discard) return false;
      }
      await this.goAway();
      return true;
    } finally {
      this.closing = false;
    }
  }

  /** The relays and waits every close ends with, then the window goes. */
  private async goAway(): Promise<void> {
    if (this.rescue) {
      await this.ports.send('subwindow-note-rescued', { ...this.rescue, notebookId: this.q.notebookId }).catch(() => undefined);
    }
    if (!this.revoked) {
      const wait = this.ports.frame.waitEncryptedResourceWrites(RESOURCE_WRITE_WAIT_MS).catch(() => undefined);
      await raceTimeout(wait, RESOURCE_WRITE_WAIT_MS, undefined);
    }
    await this.ports.frame.flushIndexWrites().catch(() => undefined);
    await this.ports.destroyWindow().catch(() => undefined);
  }

  private rememberSize(showInfo: boolean): void {
    try {
      const size = { width: Math.round(window.innerWidth), height: Math.round(window.innerHeight), showInfo };
      this.ports.storage?.setItem('noteWindowSize', JSON.stringify(size));
    } catch {
      // a window without storage opens the next one at the default size
    }
  }

  /** The rescue a save-and-close request relays: only when unsaved work remains. */
  async rescueForGate(): Promise<RescueResult[]> {
    const note = this.note();
    if (!this.dirty() || !note) return [];
    if (this.rescue) return [{ ...this.rescue, notebookId: this.q.notebookId }];
    const kept = await this.store.getState().ensureSavedOrRescueDetailed(note, { silent: true });
    return kept.result && kept.result !== 'empty' ? [{ kind: kept.result, title: note.title, notebookId: this.q.notebookId }] : [];
  }

  // ---- Start ----

  /** The record the main window sent: it seeds the window unless it would empty a body already here. */
  receive(record: Record<string, unknown>): void {
    const r = record as unknown as NoteEntry;
    if (!r || r.id !== this.q.noteId) return;
    const held = this.note();
    if ((r.content ?? '') === '' && held && held.content !== '') return;
    const others = this.store.getState().notes.filter((n) => !(n.id === r.id && n.notebookId === r.notebookId));
    this.store.setState({
      notes: [{ ...r, notebookId: this.q.notebookId }, ...others],
      selectedNoteId: r.id,
      selectedNotebookId: this.q.notebookId,
    });
    if ((r.content ?? '') !== '') {
      this.store.getState().replaceWindowBaseOnReceive(r.id, this.q.notebookId, r.content);
      saveWindowOf(this.store).setSaved(noteKey(this.q.notebookId, r.id), r.content, r.title);
      this.received = r;
      if (this.store.getState().isLoaded) void this.confirmBase();
    }
    this.notify();
  }

  /** The received body is checked against the database before it counts as the save base. */
  async confirmBase(): Promise<void> {
    const r = this.received;
    const held = this.note();
    if (!r || !held || held.content !== r.content) return;
    await this.store
      .getState()
      .establishWindowBaseFromReceived(r.id, this.q.notebookId, r.content)
      .catch(() => undefined);
  }

  /** Once the vault is read: a plain note is loaded by the window itself when nobody sent it. */
  async afterVaultPlain(): Promise<void> {
    const held = this.note();
    if (!held || held.content === '') {
      if (!findNotebook(this.store, this.q.notebookId)) return;
      await this.store.getState().loadSingleNoteForWindow(this.q.noteId, this.q.notebookId);
      this.notify();
    } else {
      await this.confirmBase();
    }
    await this.reloadFolios();
  }

  isEncryptedNotebook(): boolean {
    const nb = findNotebook(this.store, this.q.notebookId);
    return this.q.encrypted || (!!nb && isEncryptedNotebook(nb));
  }

  /** On "vault-key-ready": attach to the key held by the main window, then load the note. Runs once. */
  attachToKey(): Promise<void> {
    if (!this.attached) this.attached = this.runAttach();
    return this.attached;
  }

  private async runAttach(): Promise<void> {
    if (!(await this.store.getState().unlockNotebookForWindow(this.q.notebookId, this.q.noteId))) {
      this.attached = null;
      return;
    }
    this.notify();
    await this.reloadFolios();
  }

  // ---- Other windows ----

  /** The main window saved this note: reload it unless this window holds unsaved work. */
  async mainSaved(p: { notebookId: string; noteId: string } | null): Promise<void> {
    if (!p || p.noteId !== this.q.noteId || p.notebookId !== this.q.notebookId) return;
    this.applySourceDraft();
    await this.reloadIfClean();
  }

  private reloadIfClean(): Promise<void> {
    return this.reloads('body', () => this.reloadOnce());
  }

  private async reloadOnce(): Promise<void> {
    if (this.dirty() || !this.note()) return;
    await this.store
      .getState()
      .reloadNoteFromDb(this.q.noteId, { notNewer: 'keep' })
      .catch((err: unknown) => console.warn('[NoteWindow] reload failed:', err));
    if (this.dirty()) return;
    saveWindowOf(this.store).raiseEditorRefresh(this.q.noteId);
    this.refreshEditor();
    this.notify();
  }

  /** Another process changed the notebook's database. */
  outsideChange(p: { notebookId?: string } | null): void {
    if (p?.notebookId !== this.q.notebookId) return;
    const key = noteKey(this.q.notebookId, this.q.noteId);
    this.store.setState({ _bodyVerifyPending: { ...this.store.getState()._bodyVerifyPending, [key]: true } });
    void this.reloadFolios();
    if (this.outsideTimer !== null) clearTimeout(this.outsideTimer);
    this.outsideTimer = setTimeout(() => {
      this.outsideTimer = null;
      const { [key]: _done, ...rest } = this.store.getState()._bodyVerifyPending;
      this.store.setState({ _bodyVerifyPending: rest });
      void this.reloadIfClean();
    }, OUTSIDE_CHANGE_RELOAD_MS);
  }

  /** The notebook's key was revoked: nothing more is written, the text stays to copy. */
  keyRevoked(p: { notebookId?: string } | null): void {
    if (p?.notebookId !== this.q.notebookId) return;
    this.revoked = true;
    const s = this.store.getState();
    this.store.setState({
      error: translate(s.appLanguage, 'noteWindow.notebookKeyRevoked'),
      errorAction: null,
      lockingNotebookIds: { ...s.lockingNotebookIds, [this.q.notebookId]: Date.now() },
    });
    this.notify();
  }

  async reloadFolios(): Promise<void> {
    const nb = findNotebook(this.store, this.q.notebookId);
    if (!nb || (isEncryptedNotebook(nb) && !this.store.getState().isNotebookUnlocked(nb.id))) return;
    const rows = await notesDbLoadFolios(nb.path).catch(() => null);
    if (!rows) return;
    const active = rows.filter((f) => !f.trashed_at);
    // An encrypted notebook's folio names and emoji are sealed; one that does not open shows blank.
    this.folios = isEncryptedNotebook(nb)
      ? await Promise.all(
          active.map(async (f) => ({ ...f, ...(await plainNameAndEmoji(f, nb.id).catch(() => ({ name: '', emoji: null }))) })),
        )
      : active;
    this.notify();
  }

  dispose(): void {
    if (this.outsideTimer !== null) clearTimeout(this.outsideTimer);
    this.listeners.clear();
  }
}
