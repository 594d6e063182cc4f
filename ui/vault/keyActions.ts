// The store's side of an encrypted notebook's key: loading a notebook once its key is
// registered for this window, locking one notebook, and locking every encrypted notebook
// across the windows (with the sub-windows asked to save and close first).

import type { StoreApi } from 'zustand/vanilla';
import {
  attachWindowToNotebookKey,
  clearMasterKey,
  notebookKeyHolders,
  registerNotebookRoot,
  setHiddenAttribute,
  unregisterNotebookKey,
  unregisterNotebookRoot,
} from '../client/commands';
import { joinPath } from '../client/helpers';
import { decryptNoteData, encryptNoteData } from '../client/commandWrappers';
import { flushMetaIndex } from '../client/indexFiles';
import { loadLastFolioId, saveLastFolioId } from '../client/noteCount';
import { appendOpLog } from '../client/oplog';
import type { EncryptedBlob, NotebookKeyHolders } from '../client/records';
import {
  closeNotebookForLock,
  isNotebookPreserveHeld,
  markNotebookUnlocked,
  sessionNow,
  sessionSleep,
  takeLockStamp,
} from '../client/sessions';
import { raceTimeout } from '../window/chain';
import { framePorts, type FramePorts } from '../window/framePorts';
import { getTranslator } from '../i18n/translator';
import type { AppState } from '../state/store';
import { closeWithSave, noteWindowRegistry } from '../window/windows';
import { folioMirrorUnlockSteps } from '../storage/folioMirrorWiring';
import { pagingServices } from '../storage/paging';
import { clearDecryptedResourceCache, mainResourceView } from '../storage/resourceDisplay';
import { SETTLE_DEADLINE_MS, saveWindowOf } from '../storage/save';
import { noteKey } from '../storage/saveBase';
import { windows } from '../client/shell';
import { pageDialogs } from '../controls/PageQuestions';
import { askDriveQuestion, type Ask } from './driveQuestions';
import { announceKeyReady } from './keyHandover';
import {
  applyVerifiedKeyWrapReapply,
  installKeyWrapRules,
  isKeyWrapReapplySaved,
  keepCurrentKeyFields,
  readNotebookInfoObjectNoHeal,
  readNotebookEncryptionNoHeal,
} from './keyWrap';
import { NotebookLockBlockedError, vaultLoadPorts, type VaultLoadPorts } from './loadPorts';
import { prewarmNotebookBodies, vaultSwitchRunning } from './actions';
import { addCounts, closeWindowsForLock, type CloseCounts } from './lockWindows';
import { updateNotebookInfoLocked } from './notebookInfo';
import { LOCK_EMOJI, TRASH_FOLDER, notebookFolderInVault, type Notebook } from './registry';
import { recoverRolledBackKeyWraps, type VerifiedCandidate } from './unlock';

export const KEY_ATTACH_FAILED = '暗号化ノートブックの鍵登録に失敗しました。もう一度お試しください。';
export const KEY_ATTACH_FAILED_SHORT = '暗号化ノートブックの鍵登録に失敗しました。';
export const LOCK_HOLDER_POLLS = 6;
export const LOCK_HOLDER_POLL_MS = 200;
export const LOCK_SLOT_POLL_MS = 200;
export const LOCK_SLOT_WAIT_MS = 20_000;
const LOCK_SAVE_DEADLINE_MS = 10_000;
const LOCK_ENCRYPTED_SAVE_FLUSH_MS = 3_000;
const LINE_SPACINGS = ['tight', 'compact', 'standard', 'relaxed'];
export const UNLOCK_REASON = 'unlockNotebook';

export interface LockResult {
  deferred: { notebookId: string; reason: string }[];
  incomplete: string[];
  forcedClosed: number;
  waitingSubwindowSave: boolean;
}

export interface LockAllOptions {
  gateLock?: boolean;
  ttlLock?: boolean;
  onlyNotebookIds?: readonly string[];
}

/** What the caller's window offers: the question about notebooks the drive holds. */
export interface LockAllContext {
  /** Asked once when notebooks were deferred; true locks them anyway. Absent: not interactive. */
  confirmDeferred?(deferred: LockResult['deferred']): Promise<boolean>;
  /** The caller is the vault switch's own hook (the switch already waits its turn). */
  insideSwitch?: boolean;
}

export interface KeyActions {
  unlockNotebook(notebookId: string, options?: { verifiedCandidate?: VerifiedCandidate }): Promise<void>;
  /** In a compact window, after "vault-key-ready" or its own unlock: the notebook opened with the main window's key. */
  unlockNotebookForCompactWindow(notebookId: string): Promise<void>;
  /**
   * A note window's attach to the key the main window holds: the notebook's sealed settings
   * opened, then its one note loaded; false when the attach failed (the error is set).
   */
  unlockNotebookForWindow(notebookId: string, noteId: string): Promise<boolean>;
  lockNotebook(notebookId: string, options?: { evictKeys?: boolean; force?: boolean; ttlLock?: boolean; reason?: string }): Promise<void>;
  _lockNotebookAfterStage1(notebookId: string, options?: { evictKeys?: boolean; reason?: string }): Promise<void>;
  lockAllEncryptedNotebooks(options?: LockAllOptions, ctx?: LockAllContext): Promise<LockResult>;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends KeyActions {}
}

type SetState = StoreApi<AppState>['setState'];
type GetState = StoreApi<AppState>['getState'];

// Module state of the main window's script.
const keyCreation = new Set<string>();
const pendingLock = new Map<string, boolean>();
const unlockInFlight = new Map<string, Promise<void>>();
const compactUnlocks = new Map<string, number>();
let orchestrating = false;

/** Ids whose key is being created (a lock of every notebook leaves them alone). */
export const notebookKeyCreation = keyCreation;
/** Whether a lock of every encrypted notebook (or a vault switch) holds the slot. */
export const lockOrchestrationRunning = () => orchestrating;
/** Whether an earlier lock left notebooks still held somewhere. */
export const hasPendingLocks = () => pendingLock.size > 0;

const notebooksOf = (s: AppState) => s.notebooks;
const isBlob = (v: unknown): v is EncryptedBlob =>
  v !== null &&
  typeof v === 'object' &&
  typeof (v as EncryptedBlob).nonce === 'string' &&
  typeof (v as EncryptedBlob).ciphertext === 'string';
const holdersNow = () => notebookKeyHolders().catch(() => null);

/** Waits for the orchestration slot; false when it did not free within the wait. */
async function takeSlot(insideSwitch = false): Promise<boolean> {
  const until = sessionNow() + LOCK_SLOT_WAIT_MS;
  while (orchestrating || (!insideSwitch && vaultSwitchRunning())) {
    if (sessionNow() >= until) return false;
    await sessionSleep(LOCK_SLOT_POLL_MS);
  }
  orchestrating = true;
  return true;
}

export function keyActions(set: SetState, get: GetState, store: StoreApi<AppState>): KeyActions {
  installKeyWrapRules();
  const t = () => getTranslator(get().appLanguage);
  const find = (id: string) => notebooksOf(get()).find((n) => n.id === id);
  const patchNotebook = (id: string, patch: Partial<Notebook> | ((n: Notebook) => Notebook)) =>
    set({ notebooks: notebooksOf(get()).map((n) => (n.id === id ? (typeof patch === 'function' ? patch(n) : { ...n, ...patch }) : n)) });
  const setReloading = (id: string, on: boolean) => {
    const map = { ...get().unlockReloadingNotebookIds };
    if (on) map[id] = true;
    else delete map[id];
    set({ unlockReloadingNotebookIds: map });
  };
  const dropKey = (id: string) => {
    const keys = { ...get().unlockedKeys };
    delete keys[id];
    set({ unlockedKeys: keys });
  };

  async function open(nb: Notebook, name: string): Promise<string | undefined> {
    const sealed = nb.encryption?.[name];
    return isBlob(sealed) ? decryptNoteData(sealed, nb.id) : undefined;
  }
  const tolerant = (nb: Notebook, name: string) => open(nb, name).catch(() => undefined);
  const parseJson = (text: string | undefined): unknown => {
    try {
      return text === undefined ? undefined : JSON.parse(text);
    } catch {
      return undefined;
    }
  };

  // Seals the settings that are still plain in the file, and drops the plain twins.
  async function completeSettingsEncryption(
    nb: Notebook,
    opened: { facets: unknown[] | undefined; persistentId: string | undefined },
  ): Promise<void> {
    const onDisk = await readNotebookInfoObjectNoHeal(nb.path).catch(() => null);
    const enc = (onDisk?.encryption ?? null) as Record<string, unknown> | null;
    if (!onDisk || !enc) return;
    const blobs: Record<string, unknown> = {};
    const plainFacets = Array.isArray(onDisk.facetDefinitions) ? onDisk.facetDefinitions : (opened.facets ?? []);
    if (enc.encrypted_facet_definitions === undefined)
      blobs.encrypted_facet_definitions = await encryptNoteData(JSON.stringify(plainFacets), nb.id);
    const spacing = typeof onDisk.lineSpacing === 'string' ? onDisk.lineSpacing : nb.lineSpacing;
    if (enc.encrypted_line_spacing === undefined && typeof spacing === 'string' && LINE_SPACINGS.includes(spacing))
      blobs.encrypted_line_spacing = await encryptNoteData(spacing, nb.id);
    const pins = Array.isArray(onDisk.pinnedNoteIds) ? onDisk.pinnedNoteIds : [];
    if (enc.encrypted_pinned_note_ids === undefined && pins.length > 0)
      blobs.encrypted_pinned_note_ids = await encryptNoteData(JSON.stringify(pins), nb.id);
    if (enc.encrypted_persistent_id === undefined) {
      const pid =
        opened.persistentId ??
        (typeof onDisk.persistentId === 'string' && onDisk.persistentId !== '' ? onDisk.persistentId : globalThis.crypto.randomUUID());
      blobs.encrypted_persistent_id = await encryptNoteData(pid, nb.id);
    }
    const plainLeft =
      onDisk.name !== undefined ||
      onDisk.emoji !== undefined ||
      (onDisk.theme !== undefined && onDisk.theme !== 'default') ||
      onDisk.lineSpacing !== undefined ||
      onDisk.pinnedNoteIds !== undefined ||
      onDisk.facetDefinitions !== undefined ||
      (onDisk.persistentId !== undefined && (enc.encrypted_persistent_id !== undefined || blobs.encrypted_persistent_id !== undefined));
    if (Object.keys(blobs).length === 0 && !plainLeft) return;
    const written = await updateNotebookInfoLocked(nb.path, { encryptionBlobs: blobs, facetDefinitions: null });
    const writtenEnc = written.encryption;
    if (writtenEnc && typeof writtenEnc === 'object') {
      const current = find(nb.id);
      if (current)
        patchNotebook(nb.id, { encryption: keepCurrentKeyFields(current.encryption ?? {}, writtenEnc as Record<string, unknown>) });
    }
  }

  /**
   * Attaches this window to the notebook's registered key and opens its sealed settings into
   * the record; null (the notebook left locked here, `failText` shown) when the key is not there.
   */
  async function attachAndOpen(nb: Notebook, failText: string) {
    const notebookId = nb.id;
    try {
      await attachWindowToNotebookKey({ notebookId });
    } catch {
      dropKey(notebookId);
      set({ error: failText });
      return null;
    }
    await registerNotebookRoot({ notebookId, rootPath: nb.path }).catch(() => undefined);
    const name = await tolerant(nb, 'encrypted_name');
    const emoji = await tolerant(nb, 'encrypted_emoji');
    const sealedTheme = await tolerant(nb, 'encrypted_theme');
    const facets = parseJson(await tolerant(nb, 'encrypted_facet_definitions'));
    const spacing = await tolerant(nb, 'encrypted_line_spacing');
    const pins = parseJson(await tolerant(nb, 'encrypted_pinned_note_ids'));
    const pid = await tolerant(nb, 'encrypted_persistent_id');
    markNotebookUnlocked(nb.path);
    takeLockStamp(nb.path);
    set({ unlockedKeys: { ...get().unlockedKeys, [notebookId]: true } });
    const facetList = Array.isArray(facets) && facets.length > 0 ? facets : undefined;
    const persistentId = typeof pid === 'string' && pid !== '' ? pid : undefined;
    patchNotebook(notebookId, (n) => {
      const next: Notebook = {
        ...n,
        isLocked: true,
        theme: sealedTheme === 'default' || sealedTheme === 'diary' ? sealedTheme : n.theme || 'default',
      };
      if (name !== undefined) next.name = name;
      if (emoji !== undefined) next.emoji = emoji;
      if (facetList) next.facetDefinitions = facetList;
      if (typeof spacing === 'string' && LINE_SPACINGS.includes(spacing)) next.lineSpacing = spacing;
      if (Array.isArray(pins) && pins.every((p) => typeof p === 'string')) next.pinnedNoteIds = pins;
      if (persistentId) next.persistentId = persistentId;
      return next;
    });
    return { name, emoji, facetList, persistentId };
  }

  async function loadUnlocked(notebookId: string, options: { verifiedCandidate?: VerifiedCandidate }): Promise<void> {
    setReloading(notebookId, true);
    try {
      const nb = find(notebookId);
      if (!nb || !nb.isLocked) {
        if (!get().isNotebookUnlocked(notebookId)) await unregisterNotebookKey({ notebookId }).catch(() => undefined);
        return;
      }
      const opened = await attachAndOpen(nb, KEY_ATTACH_FAILED);
      if (!opened) return;
      const { name, emoji, facetList, persistentId } = opened;
      pagingServices(store).invalidateFullLoad(notebookId);
      // Facet definitions kept in older places come into the database before the plain ones are sealed.
      await folioMirrorUnlockSteps(store, notebookId).catch((err: unknown) => console.warn('[unlock] facet definitions not loaded:', err));
      if (name !== undefined && emoji !== undefined && get().vaultPath) {
        await completeSettingsEncryption(find(notebookId) ?? nb, { facets: facetList, persistentId }).catch((err: unknown) =>
          console.warn('[unlock] settings not sealed:', err),
        );
      }
      for (const folder of ['.cache', '.vcache']) void setHiddenAttribute({ path: joinPath(nb.path, folder) }).catch(() => undefined);
      await get().selectNotebook(notebookId);
      // In the background: the latest bodies from their sealed caches, and the mirrors' pins, order and meta.
      const shown = find(notebookId);
      if (shown) void prewarmNotebookBodies(store, shown, () => get().isNotebookUnlocked(notebookId)).catch(() => undefined);
      void framePorts.reconcileIndexes(notebookId, UNLOCK_REASON).catch(() => undefined);
      const startup = get()._startupNotebookId === notebookId;
      const remembered = get().lastSession[notebookId];
      // The start-up notebook goes back to the last session; another to the folio it was left on when it locked.
      const folioId = (startup ? null : await loadLastFolioId(nb.path, notebookId)) ?? remembered?.folioId;
      if (folioId) set({ selectedFolioId: folioId });
      // As at start: a note chosen meanwhile stays chosen.
      if (get().selectedNoteId === null && remembered?.noteId && get().notes.some((n) => n.id === remembered.noteId))
        await get().selectNote(remembered.noteId);
      if (startup || get()._startupNotebookId !== null) set({ _startupNotebookId: null });
    } finally {
      setReloading(notebookId, false);
    }
    if (!get().isNotebookUnlocked(notebookId)) return;
    void get().returnRescuedNotes();
    announceKeyReady(notebookId);
    const nb = find(notebookId);
    const vaultPath = get().vaultPath;
    if (
      options.verifiedCandidate &&
      nb &&
      vaultPath &&
      notebookFolderInVault(vaultPath, nb.path) !== null &&
      !nb.path.includes(`/${TRASH_FOLDER}/`)
    ) {
      const { field, wrap } = options.verifiedCandidate;
      const result = await applyVerifiedKeyWrapReapply(nb.path, { field, verifiedWrap: wrap }).catch(() => 'unreadable' as const);
      if (isKeyWrapReapplySaved(result)) {
        const enc = await readNotebookEncryptionNoHeal(nb.path).catch(() => null);
        if (enc) patchNotebook(notebookId, { encryption: enc });
      }
    }
  }

  async function evict(notebookId: string, wasUnlocked: boolean): Promise<void> {
    if (wasUnlocked) await clearMasterKey({ notebookId }).catch(() => undefined);
    await unregisterNotebookKey({ notebookId }).catch(() => undefined);
    await unregisterNotebookRoot({ notebookId }).catch(() => undefined);
  }

  // The store forgets what it knew of the notebook while it was open.
  function maskNotebook(notebookId: string): void {
    dropKey(notebookId);
    patchNotebook(notebookId, (n) => {
      const next: Notebook = { ...n, isLocked: true, name: n.maskName ?? LOCK_EMOJI, emoji: n.maskEmoji ?? LOCK_EMOJI, theme: 'default' };
      delete next.facetDefinitions;
      return next;
    });
    const prefix = `${notebookId}::`;
    const without = (m: Record<string, string>) => Object.fromEntries(Object.entries(m).filter(([k]) => !k.startsWith(prefix)));
    const s = get();
    const notebookPath = s.notebooks.find((n) => n.id === notebookId)?.path;
    const selected = s.selectedNotebookId === notebookId;
    set({
      notes: s.notes.filter((n) => n.notebookId !== notebookId),
      _savedContentMap: without(s._savedContentMap),
      _savedTitleMap: without(s._savedTitleMap),
      conflictPending: s.conflictPending.filter((c) => c.notebookPath !== notebookPath),
      _searchIndex: s._searchIndex === null ? null : s._searchIndex.filter((e) => e.note.notebookId !== notebookId),
      ...(s.folioUndo?.notebookId === notebookId ? { folioUndo: null } : {}),
      // Only an encrypted notebook locks: its folio names and emoji were opened with its key.
      folios: s.folios.map((f) => (f.notebookId === notebookId ? { ...f, name: '', emoji: '' } : f)),
      ...(selected ? { selectedNoteId: null } : {}),
    });
    pagingServices(store).invalidateFullLoad(notebookId);
  }

  const actions: KeyActions = {
    unlockNotebook(notebookId, options = {}) {
      const running = unlockInFlight.get(notebookId);
      if (running) return running;
      const run = loadUnlocked(notebookId, options).finally(() => unlockInFlight.delete(notebookId));
      unlockInFlight.set(notebookId, run);
      return run;
    },

    async unlockNotebookForCompactWindow(notebookId) {
      const nb = find(notebookId);
      if (!nb || !nb.isLocked) return;
      compactUnlocks.set(notebookId, (compactUnlocks.get(notebookId) ?? 0) + 1);
      setReloading(notebookId, true);
      try {
        if (!(await attachAndOpen(nb, KEY_ATTACH_FAILED_SHORT))) return;
        set({ selectedNotebookId: notebookId });
        await get().selectNotebook(notebookId);
      } finally {
        const left = (compactUnlocks.get(notebookId) ?? 1) - 1;
        if (left > 0) compactUnlocks.set(notebookId, left);
        else {
          compactUnlocks.delete(notebookId);
          setReloading(notebookId, false);
        }
      }
    },

    async unlockNotebookForWindow(notebookId, noteId) {
      const nb = find(notebookId);
      if (!nb || !nb.isLocked) return false;
      if (!(await attachAndOpen(nb, KEY_ATTACH_FAILED_SHORT))) return false;
      set({ selectedNotebookId: notebookId });
      await get().loadSingleNoteForWindow(noteId, notebookId);
      // Only this note belongs to the window.
      set({ notes: get().notes.filter((n) => n.id === noteId && n.notebookId === notebookId), selectedNoteId: noteId });
      return true;
    },

    async lockNotebook(notebookId, options = {}) {
      const drive = vaultLoadPorts();
      if (!options.force) {
        const held = drive.driveHoldError(notebookId);
        if (held) throw new NotebookLockBlockedError(notebookId, held.message);
      }
      await drive.stopDriveIfShowing(notebookId).catch(() => undefined);
      const count = (delta: number) => {
        const map = { ...get().lockingNotebookIds };
        const n = (map[notebookId] ?? 0) + delta;
        if (n > 0) map[notebookId] = n;
        else delete map[notebookId];
        set({ lockingNotebookIds: map });
      };
      count(1);
      try {
        await actions._lockNotebookAfterStage1(notebookId, { evictKeys: options.evictKeys, reason: options.reason });
      } finally {
        count(-1);
      }
    },

    async _lockNotebookAfterStage1(notebookId, options = {}) {
      const evictKeys = options.evictKeys !== false;
      const nb = find(notebookId);
      const wasUnlocked = get().isNotebookUnlocked(notebookId);
      const deadline = sessionNow() + LOCK_SAVE_DEADLINE_MS;
      const s = get();
      s.flushPendingNoteUpdates();
      const open = s.notes.find((n) => n.id === s.selectedNoteId && n.notebookId === notebookId);
      if (open) {
        for (let round = 0; round < 2; round++) {
          await raceTimeout(
            get()
              .saveCurrentNote({ settleDeadline: Math.min(deadline, sessionNow() + SETTLE_DEADLINE_MS) })
              .catch(() => undefined),
            Math.max(0, deadline - sessionNow()),
            undefined,
          );
          const kept = await get()
            .ensureSavedOrRescueDetailed(open, { silent: true })
            .catch(() => null);
          if (kept?.state !== 'unsaved' || kept.result !== undefined) break;
        }
      }
      if (get()._startupNotebookId === notebookId) set({ _startupNotebookId: null });
      // The note's saves still running end first, bounded by the later of the deadline and 3 s.
      if (open && options.reason !== 'key-mismatch') {
        const until = Math.max(deadline, sessionNow() + LOCK_ENCRYPTED_SAVE_FLUSH_MS);
        await raceTimeout(saveWindowOf(store).waitForSaves(noteKey(notebookId, open.id)), Math.max(0, until - sessionNow()), false);
      }
      if (nb) {
        // Index changes still waiting are written while the key is there to seal them.
        await flushMetaIndex(nb.path);
        const folioId = get().selectedFolioId;
        if (wasUnlocked && options.reason !== 'key-mismatch' && get().selectedNotebookId === notebookId && folioId) {
          await saveLastFolioId(nb.path, notebookId, folioId).catch((err: unknown) => console.warn('[lock] last folio not saved:', err));
        }
        await closeNotebookForLock(nb.path).catch(() => undefined);
      }
      clearDecryptedResourceCache(mainResourceView);
      const unregistering = evictKeys ? evict(notebookId, wasUnlocked) : Promise.resolve();
      maskNotebook(notebookId);
      await unregistering;
    },

    async lockAllEncryptedNotebooks(options = {}, ctx = {}) {
      const empty: LockResult = { deferred: [], incomplete: [], forcedClosed: 0, waitingSubwindowSave: false };
      if (!(await takeSlot(ctx.insideSwitch))) {
        set({ error: t()('app.lock_incomplete') });
        return empty;
      }
      try {
        return await lockAll(options, ctx);
      } finally {
        orchestrating = false;
      }
    },
  };

  async function lockAll(options: LockAllOptions, ctx: LockAllContext): Promise<LockResult> {
    const gate = options.gateLock === true;
    const unlockedHere = () =>
      new Set([
        ...notebooksOf(get())
          .filter((n) => n.isLocked && get().isNotebookUnlocked(n.id))
          .map((n) => n.id),
        ...get().getUnlockedNotebookIds(),
      ]);
    const holders = await holdersNow();
    const heldBy = (h: NotebookKeyHolders[] | null, id: string) => h?.find((e) => e.notebook_id === id)?.labels ?? [];
    const targets = unlockedHere();
    for (const e of holders ?? []) if (e.labels.length > 0 && (gate || e.labels.includes('main'))) targets.add(e.notebook_id);
    for (const [id, mainLocked] of pendingLock) if (gate || mainLocked || heldBy(holders, id).includes('main')) targets.add(id);
    const only = options.onlyNotebookIds ? new Set(options.onlyNotebookIds) : null;
    for (const id of [...targets])
      if ((only && !only.has(id)) || (keyCreation.has(id) && !get().isNotebookUnlocked(id))) targets.delete(id);
    if (targets.size === 0 && !gate) return { deferred: [], incomplete: [], forcedClosed: 0, waitingSubwindowSave: false };
    // The targets the main window itself had open: their leftovers stay its own to lock.
    const mainHeld = new Set([...targets].filter((id) => get().isNotebookUnlocked(id) || heldBy(holders, id).includes('main')));

    let counts: CloseCounts = { closed: 0, silent: 0, clean: 0, dirtyOverLimit: 0, notClosed: 0 };
    const dirtyOpen = new Set<string>();
    const deferred: LockResult['deferred'] = [];

    const round = async (secondWaitMs: number | undefined) => {
      const h = await holdersNow();
      const openLabels = await windows.labels().catch(() => [] as string[]);
      const mine = new Set<string>();
      for (const id of targets) {
        mine.add(`compact-${id}`);
        for (const l of heldBy(h, id)) if (l !== 'main') mine.add(l);
      }
      for (const [, w] of noteWindowRegistry) if (targets.has(w.notebookId)) mine.add(w.label);
      const requested = new Set<string>([...mine, ...openLabels.filter((l) => l.startsWith('note-'))]);
      if (gate) {
        for (const n of notebooksOf(get())) requested.add(`compact-${n.id}`);
        for (const l of openLabels) if (l.startsWith('compact-') || l.startsWith('note-')) requested.add(l);
      }
      const r = await closeWindowsForLock([...requested], mine, {
        secondWaitMs,
        onDirtyClosed: () => set({ error: t()('save.rescue_failed') }),
      });
      counts = addCounts(counts, r.counts);
      dirtyOpen.clear();
      r.dirtyOpen.forEach((l) => dirtyOpen.add(l));
      for (const id of targets) {
        if (!get().isNotebookUnlocked(id) || deferred.some((d) => d.notebookId === id)) continue;
        try {
          await actions.lockNotebook(id, { ttlLock: options.ttlLock });
        } catch (err) {
          if (err instanceof NotebookLockBlockedError) deferred.push({ notebookId: id, reason: err.reason });
          else console.error('[lock] notebook not locked:', err);
        }
      }
    };
    await round(undefined);
    if (gate) await round(0);

    const isDeferred = (id: string) => deferred.some((d) => d.notebookId === id);
    const releaseMainHolds = async () => {
      const h = await holdersNow();
      for (const e of h ?? []) {
        if (
          !e.labels.includes('main') ||
          get().isNotebookUnlocked(e.notebook_id) ||
          isDeferred(e.notebook_id) ||
          keyCreation.has(e.notebook_id)
        )
          continue;
        await evict(e.notebook_id, true);
      }
    };
    await releaseMainHolds();

    const poll = async (considered: () => string[]) => {
      let remaining: string[] = [];
      let h: NotebookKeyHolders[] | null = null;
      for (let i = 0; i < LOCK_HOLDER_POLLS; i++) {
        if (i > 0) await sessionSleep(LOCK_HOLDER_POLL_MS);
        h = await holdersNow();
        remaining = considered().filter((id) => (h ? heldBy(h, id).length > 0 : !isDeferred(id) && !keyCreation.has(id)));
        if (remaining.length === 0) break;
      }
      return { remaining, holders: h };
    };
    const considered = () => {
      const ids = new Set(targets);
      if (gate) for (const id of unlockedHere()) ids.add(id);
      return [...ids];
    };
    let { remaining, holders: last } = await poll(considered);

    if (deferred.length > 0 && ctx.confirmDeferred && (await ctx.confirmDeferred(deferred).catch(() => false))) {
      for (const d of [...deferred]) {
        await actions
          .lockNotebook(d.notebookId, { force: true, ttlLock: options.ttlLock })
          .catch((err: unknown) => console.error('[lock] forced lock failed:', err));
      }
      deferred.splice(0);
      await releaseMainHolds();
      ({ remaining, holders: last } = await poll(considered));
    }

    const incomplete = remaining.filter((id) => !isDeferred(id));
    const waitingSubwindowSave =
      incomplete.length > 0 && last !== null && incomplete.every((id) => heldBy(last, id).every((l) => dirtyOpen.has(l)));
    for (const id of incomplete) pendingLock.set(id, mainHeld.has(id) || (pendingLock.get(id) ?? false));
    for (const id of targets) if (!incomplete.includes(id)) pendingLock.delete(id);
    if (counts.closed > 0 || counts.notClosed > 0) {
      await appendOpLog(
        'LOCK_SUBWINDOW_FORCE_CLOSED',
        `closed=${counts.closed} silent=${counts.silent} clean=${counts.clean} dirtyOverLimit=${counts.dirtyOverLimit} notClosed=${counts.notClosed}`,
      );
    }
    const lockErrors = [t()('app.lock_incomplete'), t()('app.lock_waiting_subwindow_save')];
    if (incomplete.length > 0) set({ error: t()(waitingSubwindowSave ? 'app.lock_waiting_subwindow_save' : 'app.lock_incomplete') });
    else if (lockErrors.includes(get().error ?? '')) set({ error: null });
    return { deferred, incomplete, forcedClosed: counts.closed, waitingSubwindowSave };
  }

  return actions;
}

/** Before the exit shows the drive's notices, every encrypted notebook is locked across windows. */
export function exitLockFramePorts(store: StoreApi<AppState>): Pick<FramePorts, 'lockEncryptedForExit'> {
  return {
    lockEncryptedForExit: async () => {
      if (orchestrating) return 'busy';
      const r = await store.getState().lockAllEncryptedNotebooks({ gateLock: true });
      return r.incomplete.length > 0 || r.deferred.length > 0 ? 'incomplete' : 'locked';
    },
  };
}

/**
 * The main window's routines for the vault load: the key-wrap repair after a refresh and the
 * hook before a vault switch (sub-windows closed, the note saved, every notebook locked).
 */
export function mainKeyVaultPorts(
  store: StoreApi<AppState>,
  ask: Ask = (message, title, okLabel, cancelLabel) => pageDialogs.ask(message, { title, okLabel, cancelLabel }),
): Pick<VaultLoadPorts, 'lockOrchestrationRunning' | 'recoverRolledBackKeyWraps' | 'preSwitch'> {
  const get = store.getState;
  const t = () => getTranslator(get().appLanguage);
  return {
    lockOrchestrationRunning,
    recoverRolledBackKeyWraps: async (nb) => {
      const r = await recoverRolledBackKeyWraps(nb.id, nb.path, {
        isMainWindow: true,
        isUnlocked: () => get().isNotebookUnlocked(nb.id),
        isHeld: () => isNotebookPreserveHeld(nb.path),
      });
      if (!r.saved) return { saved: false };
      const encryption = await readNotebookEncryptionNoHeal(nb.path).catch(() => null);
      return encryption ? { saved: true, encryption } : { saved: true };
    },
    preSwitch: async () => {
      // A drive that holds a notebook is asked about first; after a yes the lock below forces it.
      const mount = get().winfspMount;
      if (mount && (get().notebooks.length > 0 || ((await holdersNow()) ?? []).some((h) => h.labels.length > 0))) {
        const held = vaultLoadPorts().driveHoldError(mount.notebookId);
        if (held) {
          const reason = held instanceof NotebookLockBlockedError ? held.reason : held.message;
          if (!(await askDriveQuestion(ask, t(), 'lock', reason))) return false;
        }
      }
      const labels = (await windows.labels().catch(() => [] as string[])).filter((l) => l.startsWith('note-') || l.startsWith('compact-'));
      if (!(await closeWithSave(labels))) {
        store.setState({ error: t()('app.gate_lock_subwindow_timeout') });
        return false;
      }
      await get().saveCurrentNote();
      const r = await get().lockAllEncryptedNotebooks({ gateLock: true }, { insideSwitch: true, confirmDeferred: async () => true });
      const holders = await holdersNow();
      const held = holders === null || holders.some((h) => h.labels.length > 0);
      if (r.incomplete.length > 0 || r.deferred.length > 0 || get().getUnlockedNotebookIds().length > 0 || held || get().winfspMount) {
        store.setState({ error: t()('app.vault_switch_lock_incomplete') });
        return false;
      }
      return true;
    },
  };
}
