// The store's vault actions: start-up, switching, loading the vault, the notebook list and
// its order file, and opening a notebook. The store file adds them as one block.

import { addPendingConflicts } from '../storage/saveConflictCopies';
import type { StoreApi } from 'zustand/vanilla';
import { call } from '../client/invoke';
import { errorText } from '../client/errors';
import { appendOpLog } from '../client/oplog';
import { decryptNoteData, encryptNoteData, notesDbLoadExcludedNotes } from '../client/commandWrappers';
import { joinPath, normalizePath } from '../client/helpers';
import {
  openNotebookDatabase,
  trackNotebookOpening,
  type FirstBuildPrecheck,
  type SelectedNotebook,
  type SelectionMessage,
} from '../client/notebookSelection';
import {
  bumpAllNotebookLockEpochs,
  getNotesDbReadOnlyVersion,
  installNotesDbSessions,
  sessionNow,
  listedNotebookKeyProvider,
  registerNotesDbKeyProvider,
} from '../client/sessions';
import { fs } from '../client/shell';
import { raceTimeout } from '../window/chain';
import { getTranslator, isLanguageCode, loadLanguage } from '../i18n/translator';
import { resetVaultPrefsCache } from '../client/vaultPrefs';
import { readVaultPrefs, type VaultPrefsRead } from '../window/ports';
import { setNotebookInfoEditor } from '../client/mirrorReconcile';
import { registerNoteCountMarkListener, registerNoteCountPathResolver } from '../client/noteCount';
import { noteCountShown } from '../storage/noteCountShown';
import type { AppState, LineSpacing, StorePorts } from '../state/store';
import { prefsFields } from '../window/prefsFollow';
import { ManifestReadError, ensureManifestExists, loadManifest, rebuildManifest, type ManifestRead } from './manifest';
import {
  createNotebook,
  deleteNotebook as deleteNotebookFolder,
  loadNotebooks,
  mapNotebookInfoToNotebook,
  notebookFolderInVault,
  reorderNotebooks as writeReorder,
  TRASH_FOLDER,
  type Notebook,
} from './registry';
import {
  editNotebookInfoFile,
  mutateNotebookInfoLocked,
  readNotebookInfoFile,
  updateNotebookInfoLocked,
  notebookInfoWriteStamp,
  NotebookInfoReadError,
  type NotebookInfoPatch,
} from './notebookInfo';
import { ensureReadme, getSavedVaultPath, readSettingsValue, saveVaultPath, selectAndValidateVaultFolder } from './vaultFolder';
import {
  awaitVaultLayout,
  firstBuildPrecheck,
  migrateNotebookToSqlite,
  migrateToShardLayout,
  migrateVaultToTwoLayer,
  migrateMisplacedHistoryAndCache,
  selfHealExcludedNotes,
  selfHealExcludedNotesPlain,
} from './noteMigrations';
import { backfillThumbnails, newLoadGeneration, prewarmNoteContents, type ThumbUpdate } from '../client/thumbnails';
import type { NoteEntry } from '../state/noteEntry';
import { pagingServices } from '../storage/paging';
import { folioMirrorAfterDatabaseBuilt, reloadNotebookFolios } from '../storage/folioMirrorWiring';
import { noteKey } from '../storage/saveBase';
import { SETTLE_DEADLINE_MS, saveWindowOf } from '../storage/save';
import { NotebookLockBlockedError, driveMountInFlight, vaultLoadPorts } from './loadPorts';
import { cleanFinishedConversions, rollForwardAndReclaim, trackVaultLeftovers } from './stagingLeftovers';
import type { ManifestIssue } from '../state/records';
export type { ManifestIssue };

export type RebuildOutcome = 'rebuilt' | 'not_needed' | 'no_notebooks' | 'not_rebuildable' | 'failed' | 'stale';

export interface NotebookSettingsPatch {
  name?: string;
  emoji?: string;
  lineSpacing?: string | null;
  theme?: string;
  maskName?: string;
  maskEmoji?: string;
}

export interface VaultActions {
  initVault(): Promise<void>;
  initVaultForWindow(vaultPathHint: string | null, notebookId: string | null): Promise<void>;
  selectVault(): Promise<void>;
  selectNotebook(notebookId: string): Promise<void>;
  createNewNotebook(name: string, theme?: string, emoji?: string, coverColor?: string): Promise<Notebook | null>;
  deleteNotebook(notebookId: string, options?: { force?: boolean; trashMaskName?: string }): Promise<boolean>;
  refreshNotebooks(): Promise<void>;
  reorderNotebooks(ids: string[]): Promise<void>;
  rebuildManifestOrder(): Promise<RebuildOutcome>;
  dismissManifestIssue(): void;
  updateNotebookSpacing(notebookId: string, patch: NotebookSettingsPatch): Promise<void>;
  /** The result of the last rebuild, while the banner shows it. */
  manifestRebuildResult: RebuildOutcome | null;
}

declare module '../state/store' {
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  interface AppState extends VaultActions {}
}

type Set = StoreApi<AppState>['setState'];
type Get = StoreApi<AppState>['getState'];

const MARK_INDEX_WAIT_MS = 2000;
const SEALED_SETTINGS = [
  ['name', 'encrypted_name'],
  ['emoji', 'encrypted_emoji'],
  ['theme', 'encrypted_theme'],
  ['lineSpacing', 'encrypted_line_spacing'],
] as const;
const LINE_SPACINGS: LineSpacing[] = ['tight', 'compact', 'standard', 'relaxed'];

const notebooksOf = (s: AppState) => s.notebooks;

/**
 * Before its notebook goes to the trash, the open note is saved (waiting for a running save
 * at most until the settle deadline) and then must be saved or rescued; a body that only
 * lives in the window is never dropped with the notebook.
 */
async function presaveOpenNote(get: Get, note: NoteEntry): Promise<boolean> {
  try {
    await get().saveCurrentNote({ settleDeadline: sessionNow() + SETTLE_DEADLINE_MS });
    const kept = await get().ensureSavedOrRescueDetailed(note, { silent: true });
    const ok =
      kept.state === 'saved' ||
      kept.state === 'unknown' ||
      (kept.state === 'unsaved' && kept.result !== undefined && kept.result !== 'failed');
    await appendOpLog('NOTEBOOK_DELETE_PRESAVE', kept.result ?? kept.state, { id: note.id });
    return ok;
  } catch {
    return false;
  }
}
const PREWARM_LIMIT = 10;
const PREVIEW_LENGTH = 120;

const plainTextOf = (html: string) =>
  html
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();

/**
 * Bodies of the most recently changed notes of `nb` from their content caches (sealed ones
 * for an encrypted notebook), so that opening one of them shows text before its file is
 * read. Nothing changes once `current` says the notebook is no longer the one shown.
 */
export async function prewarmNotebookBodies(store: StoreApi<AppState>, nb: Notebook, current: () => boolean): Promise<void> {
  const get = store.getState;
  const recent = [...get().notes].filter((n) => n.notebookId === nb.id).sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt));
  const encrypted = nb.isLocked === true;
  const bodies = await prewarmNoteContents(
    nb.path,
    recent.map((n) => ({ id: n.id, shardNum: n.shardNum, updatedAt: Date.parse(n.updatedAt) })),
    { limit: PREWARM_LIMIT, encrypted, notebookId: nb.id },
  );
  if (!current() || get().selectedNotebookId !== nb.id || bodies.length === 0) return;
  if (encrypted && !get().isNotebookUnlocked(nb.id)) return;
  const byId = new Map(bodies.map((b) => [b.id, b.content]));
  const saved = { ...get()._savedContentMap };
  // A prewarmed body is the base its saves are checked against, as a cached body shown on selection is.
  const registry = saveWindowOf(store).registry;
  const notes = get().notes.map((n) => {
    const content = byId.get(n.id);
    if (content === undefined || n.notebookId !== nb.id || n.content !== '') return n;
    const key = noteKey(n.notebookId, n.id);
    saved[key] = content;
    registry.register(key, content, null);
    return { ...n, content, preview: plainTextOf(content).slice(0, PREVIEW_LENGTH) };
  });
  store.setState({ notes, _savedContentMap: saved });
}

/** A note row with the thumbnail columns the backfill found, for a row that still lacks them. */
function withThumbnail(n: NoteEntry, u: ThumbUpdate | undefined): NoteEntry {
  if (!u) return n;
  const next = { ...n };
  if (u.thumbnailSrc !== undefined && !next.thumbnailSrc) next.thumbnailSrc = u.thumbnailSrc;
  if (u.thumbnailResourceId !== undefined && !next.thumbnailResourceId) next.thumbnailResourceId = u.thumbnailResourceId;
  return next;
}

/** The store fields a vault load starts from. */
function resetFields(vaultPath: string): Partial<AppState> {
  return {
    vaultPath,
    isLoaded: false,
    error: null,
    errorAction: null,
    notebooks: [],
    notes: [],
    folios: [],
    trashedFolios: [],
    trashItems: [],
    unlockedKeys: {},
    excludedNotesByNotebook: {},
    strayNotebookFolders: [],
    restorableFromBak: [],
    restorableFromBakSig: '',
    restorableFromBakCount: 0,
    manifestIssue: null,
    rollbackDetections: [],
    winfspNotice: null,
    winfspStickyNotices: [],
    selectedNotebookId: null,
    selectedNoteId: null,
    selectedFolioId: null,
  };
}

/** How a manifest read changes the issue; undefined when it stays as it is. */
export function nextManifestIssue(
  current: ManifestIssue | null,
  read: Pick<ManifestRead, 'state' | 'reason' | 'rebuildable'>,
): ManifestIssue | null | undefined {
  if (read.state !== 'unreadable') return current === null ? undefined : null;
  if (read.reason === 'io_failed' || read.reason === null) return undefined;
  if (current && current.reason === read.reason && current.rebuildable === read.rebuildable) return undefined;
  return { reason: read.reason, rebuildable: read.rebuildable, dismissed: current?.reason === read.reason ? current.dismissed : false };
}

/** Removes the folder of tags the user declined for a notebook, kept in the program's data folder. */
export async function removeDeclinedTags(folderName: string): Promise<void> {
  try {
    const folder = joinPath(await fs.resolveDirectory('appLocalData'), 'decline_tags', folderName);
    if (await fs.exists(folder)) await fs.remove(folder, { recursive: true });
  } catch {
    // nothing to clean, or not reachable now
  }
}

const isSpacing = (v: unknown): v is LineSpacing => LINE_SPACINGS.includes(v as LineSpacing);
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');

/**
 * The settings an unlocked notebook keeps sealed, decrypted again where their blob changed
 * on disk; a value that does not decrypt to an accepted one leaves the known value.
 */
async function reopenSealedSettings(
  nb: Notebook,
  before: Record<string, unknown> | undefined,
  after: Record<string, unknown> | undefined,
): Promise<Notebook> {
  const out = { ...nb };
  const changed = (blob: string) =>
    after?.[blob] !== undefined && after?.[blob] !== null && JSON.stringify(before?.[blob]) !== JSON.stringify(after[blob]);
  const open = async (blob: string): Promise<unknown> => {
    try {
      const text = await decryptNoteData(after![blob] as never, nb.id);
      return blob === 'encrypted_pinned_note_ids' ? JSON.parse(text) : text;
    } catch {
      return undefined;
    }
  };
  if (changed('encrypted_theme')) {
    const v = await open('encrypted_theme');
    if (v === 'default' || v === 'diary') out.theme = v;
  }
  if (changed('encrypted_line_spacing')) {
    const v = await open('encrypted_line_spacing');
    if (isSpacing(v)) out.lineSpacing = v;
  }
  if (changed('encrypted_pinned_note_ids')) {
    const v = await open('encrypted_pinned_note_ids');
    if (isTextList(v)) out.pinnedNoteIds = v;
  }
  return out;
}

let vaultSwitches = 0;
/** Whether a vault switch runs in this page; a lock of every notebook then waits its turn. */
export const vaultSwitchRunning = () => vaultSwitches > 0;

let installed = false;
/** The database session layer under this window's calls, keyed by the listed notebooks. */
function installSessions(get: Get): void {
  if (installed) return;
  installed = true;
  installNotesDbSessions();
  setNotebookInfoEditor(editNotebookInfoFile);
  registerNoteCountPathResolver((path) => notebooksOf(get()).find((n) => normalizePath(n.path) === normalizePath(path))?.path ?? null);
  registerNotesDbKeyProvider(
    listedNotebookKeyProvider(
      (path) => {
        const nb = notebooksOf(get()).find((n) => normalizePath(n.path) === path);
        return nb ? { id: nb.id, encrypted: nb.isLocked } : null;
      },
      (id) => get().isNotebookUnlocked(id),
    ),
  );
}

export function vaultActions(set: Set, get: Get, ports: StorePorts, store: StoreApi<AppState>): VaultActions {
  const t = () => getTranslator(get().appLanguage);
  const still = (vaultPath: string) => get().vaultPath === vaultPath;
  let switching = false;
  const readable = (nb: Notebook) => !nb.isLocked || get().isNotebookUnlocked(nb.id);
  // The sidebar's counts come from the databases, not the files' counts written back now and then.
  const readNoteCounts = (notebooks: Notebook[]) => {
    for (const nb of notebooks) if (readable(nb)) noteCountShown(store).read(nb);
  };
  registerNoteCountMarkListener((path) => {
    const nb = notebooksOf(get()).find((n) => n.path === path);
    if (nb) readNoteCounts([nb]);
  });

  const applyManifest = (read: ManifestRead) => {
    const next = nextManifestIssue(get().manifestIssue, read);
    if (next !== undefined) set({ manifestIssue: next });
  };
  const checkManifestState = async (vaultPath: string) => {
    const read = await loadManifest(vaultPath);
    if (still(vaultPath)) applyManifest(read);
  };

  async function applyPrefs(read: VaultPrefsRead): Promise<Record<string, unknown> | null> {
    if (read.state === 'stale') return null;
    if (read.state === 'unavailable') {
      const language = await readSettingsValue('appLanguage');
      const theme = await readSettingsValue('appTheme');
      if (isLanguageCode(language)) {
        await loadLanguage(language).catch(() => undefined);
        set({ appLanguage: language });
      }
      if (theme === 'light' || theme === 'dark') set({ appTheme: theme });
      return null;
    }
    const p = read.prefs;
    const fields = prefsFields(p);
    await loadLanguage(fields.appLanguage).catch(() => undefined);
    set(fields);
    return p;
  }

  // Folders left with migration markers by an interrupted layout change: a notebook keeps
  // its folder and loses the markers; anything else is set aside in the trash.
  async function clearMigrationLeftovers(vaultPath: string): Promise<void> {
    const manifest = await loadManifest(vaultPath);
    if (manifest.state !== 'ok' || manifest.order.length === 0) return;
    for (const entry of await fs.readDir(vaultPath)) {
      if (!entry.isDirectory || entry.name.startsWith('.')) continue;
      const folder = joinPath(vaultPath, entry.name);
      const markers: string[] = [];
      for (const m of ['.migrating', '._migration_temp']) if (await fs.exists(joinPath(folder, m)).catch(() => false)) markers.push(m);
      if (markers.length === 0 || (await call('migration_in_flight_has', { path: folder }).catch(() => true))) continue;
      const hasInfo = await fs.exists(joinPath(folder, '.notebookinfo')).catch(() => true);
      if (manifest.order.includes(entry.name) || hasInfo) {
        for (const m of markers) await fs.remove(joinPath(folder, m), { recursive: true }).catch(() => undefined);
      } else {
        const trash = joinPath(vaultPath, TRASH_FOLDER);
        await fs.mkdir(trash, { recursive: true }).catch(() => undefined);
        await fs.rename(folder, joinPath(trash, `migtemp_${entry.name}_${sessionNow()}`)).catch(() => undefined);
      }
    }
  }

  // The start of a sub-window now under way, by its arguments.
  let windowInit: { key: string; run: Promise<void> } | null = null;
  async function initWindowVault(vaultPathHint: string | null, notebookId: string | null): Promise<void> {
    const vaultPath = vaultPathHint ?? (await getSavedVaultPath().catch(() => null));
    if (vaultPath === null) return;
    installSessions(get);
    const read = await readVaultPrefs(vaultPath);
    if (read.state === 'stale') return;
    await applyPrefs(read);
    await call('grant_fs_scope', { path: vaultPath }).catch(() => undefined);
    if (notebookId) {
      const info = await readNotebookInfoFile(joinPath(vaultPath, notebookId)).catch(() => null);
      if (info) {
        set(resetFields(vaultPath));
        await call('grant_asset_scope', { path: vaultPath }).catch(() => undefined);
        set({ notebooks: [mapNotebookInfoToNotebook(vaultPath, notebookId, info)], isLoaded: true });
        return;
      }
    }
    await loadVault(vaultPath);
  }

  async function loadVault(vaultPath: string): Promise<void> {
    // Work started for the previous vault must not land in this one.
    newLoadGeneration();
    bumpAllNotebookLockEpochs();
    set(resetFields(vaultPath));
    try {
      await call('grant_asset_scope', { path: vaultPath });
      await call('grant_fs_scope', { path: vaultPath });
      await ensureReadme(vaultPath);
      await ensureManifestExists(vaultPath);
      await raceTimeout(
        call('mark_dir_not_content_indexed', { vaultPath }).catch(() => undefined),
        MARK_INDEX_WAIT_MS,
        undefined,
      );
      const joins = vaultLoadPorts();
      void clearMigrationLeftovers(vaultPath).catch(() => undefined);
      void joins.purgeExpiredTrashConflicts(vaultPath).catch(() => undefined);
      void joins.purgeExpiredNotebookInfoCorrupt(vaultPath).catch(() => undefined);
      const finished = cleanFinishedConversions(vaultPath).catch(() => undefined);
      const loaded = await loadNotebooks(vaultPath);
      if (!still(vaultPath)) return;
      const folios = await joins.loadPlainFolios(vaultPath, loaded.notebooks).catch(() => []);
      if (!still(vaultPath)) return;
      set({ notebooks: loaded.notebooks, folios, isLoaded: true });
      applyManifest(loaded.manifest);
      // In the background: bodies rescued outside the vault go back into their notes' history.
      void get().returnRescuedNotes();
      // A conversion this device was committing is completed; the list then shows its notebook.
      const rolled = rollForwardAndReclaim(vaultPath).then(async (r) => {
        if (r.rolledForward.length > 0 && still(vaultPath)) await actions.refreshNotebooks();
      });
      trackVaultLeftovers(vaultPath, Promise.all([finished, rolled]));
      void joins.scanStrayNotebooks(vaultPath, loaded.folders, store).catch(() => undefined);
      const layout = migrateVaultToTwoLayer(vaultPath);
      void layout.catch(() => undefined);
      // Once the folders have their final layout, the databases are asked.
      void layout.then(
        () => still(vaultPath) && readNoteCounts(notebooksOf(get())),
        () => undefined,
      );
      void migrateMisplacedHistoryAndCache(vaultPath, layout).catch(() => undefined);
    } catch (err) {
      if (still(vaultPath)) set({ error: `Vaultの読み込みに失敗しました: ${errorText(err)}`, isLoaded: false });
    }
  }

  // The remembered notebook, folio and note of the last session.
  async function restoreSession(vaultPath: string, prefs: Record<string, unknown>): Promise<void> {
    const ids = new Set(notebooksOf(get()).map((n) => n.id));
    const session = get().lastSession;
    const kept = Object.fromEntries(Object.entries(session).filter(([id]) => ids.has(id)));
    if (Object.keys(kept).length !== Object.keys(session).length) {
      set({ lastSession: kept });
      await ports.writeVaultPrefs({ lastSession: kept }).catch(() => undefined);
    }
    const last = typeof prefs.lastActiveNotebookId === 'string' ? prefs.lastActiveNotebookId : null;
    if (!last || !ids.has(last) || !still(vaultPath)) return;
    const nb = notebooksOf(get()).find((n) => n.id === last)!;
    if (nb.isLocked && !get().isNotebookUnlocked(nb.id)) {
      set({ selectedNotebookId: nb.id, selectedFolioId: kept[nb.id]?.folioId ?? null, _startupNotebookId: nb.id });
      return;
    }
    await actions.selectNotebook(nb.id);
    if (!still(vaultPath)) return;
    void prewarmShownNotebook(vaultPath, nb).catch(() => undefined);
    const remembered = kept[nb.id];
    if (remembered?.folioId) set({ selectedFolioId: remembered.folioId });
    // A note the user chose while the notebook loaded is kept: the remembered one only fills
    // an empty selection.
    const chosen = get().selectedNoteId !== null;
    if (!chosen && remembered?.noteId && (get().notes as { id: string }[]).some((n) => n.id === remembered.noteId))
      await get().selectNote(remembered.noteId);
  }

  async function prewarmShownNotebook(vaultPath: string, nb: Notebook): Promise<void> {
    await prewarmNotebookBodies(store, nb, () => still(vaultPath));
  }

  // Each unlocked, writable encrypted notebook outside the trash gets the key-wrap repair;
  // one that saved takes the settings file's re-read `encryption`.
  async function repairRolledBackKeyWraps(vaultPath: string, notebooks: Notebook[]): Promise<void> {
    const recover = vaultLoadPorts().recoverRolledBackKeyWraps;
    for (const nb of notebooks) {
      if (!nb.isLocked || !get().isNotebookUnlocked(nb.id) || notebookFolderInVault(vaultPath, nb.path) === null) continue;
      if (getNotesDbReadOnlyVersion(nb.path) !== null) continue;
      const r = await recover(nb).catch(() => null);
      if (!r?.saved || !r.encryption || !still(vaultPath)) continue;
      set({ notebooks: notebooksOf(get()).map((n) => (n.id === nb.id ? { ...n, encryption: r.encryption } : n)) });
    }
  }

  const showSelectionMessage = (m: SelectionMessage) => set({ error: 'key' in m ? t()(m.key) : m.text });

  const actions: VaultActions = {
    manifestRebuildResult: null,

    async initVault() {
      if (get().startupGate !== 'passed') return;
      installSessions(get);
      try {
        const vaultPath = await getSavedVaultPath();
        if (vaultPath === null) return;
        // A folder that is gone, or whose place can no longer be reached, is missing.
        const reachable = await call('grant_fs_scope', { path: vaultPath })
          .then(() => fs.exists(vaultPath))
          .catch(() => false);
        if (!reachable) {
          await applyPrefs({ state: 'unavailable' });
          set({ vaultMissing: true });
          return;
        }
        const read = await readVaultPrefs(vaultPath);
        if (read.state === 'stale') return;
        const prefs = await applyPrefs(read);
        set({ vaultMissing: false });
        await loadVault(vaultPath);
        // A folder that cannot be read offers the same way out as a missing one, every start.
        if (!get().isLoaded && still(vaultPath) && get().error !== null) return set({ vaultMissing: true });
        if (prefs && get().isLoaded && still(vaultPath)) await restoreSession(vaultPath, prefs);
      } catch (err) {
        set({ error: `Vault初期化エラー: ${errorText(err)}` });
      }
    },

    initVaultForWindow(vaultPathHint, notebookId) {
      // A window's start that runs again while its first run is under way (React runs a
      // mounted window's effects twice in development) joins that run: a second load would
      // reset the store under the notebook the other one selected.
      const key = `${vaultPathHint ?? ''}\u0000${notebookId ?? ''}`;
      if (windowInit?.key === key) return windowInit.run;
      const run = initWindowVault(vaultPathHint, notebookId).finally(() => {
        if (windowInit?.run === run) windowInit = null;
      });
      windowInit = { key, run };
      return run;
    },

    async selectVault() {
      const joins = vaultLoadPorts();
      if (get().startupGate !== 'passed' || switching || joins.lockOrchestrationRunning()) return;
      switching = true;
      vaultSwitches++;
      try {
        const chosen = await selectAndValidateVaultFolder(t());
        if (chosen === null || joins.lockOrchestrationRunning()) return;
        installSessions(get);
        // The main window's hook closes the sub-windows and locks every encrypted notebook
        // first; anything still open keeps the vault where it is.
        if (!(await joins.preSwitch())) return;
        // The open note is written before its vault goes; what could not be written is rescued.
        const openId = get().selectedNoteId;
        const open = openId === null ? undefined : get().notes.find((n) => n.id === openId && n.notebookId === get().selectedNotebookId);
        await get().saveCurrentNote();
        const rescued = open
          ? ((
              await get()
                .ensureSavedOrRescueDetailed(open, { silent: true })
                .catch(() => null)
            )?.notice ?? null)
          : null;
        await saveVaultPath(chosen);
        // No save still under way is judged against a base of the vault that goes.
        saveWindowOf(store).registry.invalidateAll();
        resetVaultPrefsCache();
        await call('grant_fs_scope', { path: chosen });
        const read = await readVaultPrefs(chosen);
        if (read.state === 'stale') return;
        const prefs = await applyPrefs(read);
        await loadVault(chosen);
        // A chosen folder that cannot be read leaves the window on the missing-vault screen.
        set({ vaultMissing: !get().isLoaded && still(chosen) && get().error !== null });
        if (prefs && get().isLoaded && still(chosen)) await restoreSession(chosen, prefs);
        if (rescued && get().error === null) set({ error: rescued });
      } catch (err) {
        set({ error: `Vaultフォルダの選択に失敗しました: ${errorText(err)}` });
      } finally {
        switching = false;
        vaultSwitches--;
      }
    },

    async selectNotebook(notebookId) {
      const vaultPath = get().vaultPath;
      const nb = notebooksOf(get()).find((n) => n.id === notebookId);
      if (!vaultPath || !nb) return;
      // The open note is written while it is still selected and listed; clearing the list first
      // would leave the save nothing to write.
      const open = get().selectedNoteId;
      const openNote = open === null ? undefined : get().notes.find((n) => n.id === open && n.notebookId === get().selectedNotebookId);
      await get().saveCurrentNote();
      if (openNote)
        await get()
          .ensureSavedOrRescue(openNote)
          .catch(() => null);
      if (!still(vaultPath)) return;
      set({ selectedNotebookId: nb.id, selectedNoteId: null, notes: [], isLoadingNotes: true });
      const selected: SelectedNotebook = {
        id: nb.id,
        path: nb.path,
        encrypted: nb.isLocked,
        isDiary: nb.theme === 'diary',
        ext: nb.isLocked ? String(nb.encryption?.file_extension ?? '') : '.note',
      };
      // The note folders must have their current layout before the notes are read; nothing
      // writes to the notebook before this step ends (a new notebook gets its database here).
      const opened = awaitVaultLayout(vaultPath).then(() =>
        openNotebookDatabase(selected, {
          saveCurrentNote: async () => {
            await get().saveCurrentNote();
          },
          isUnlocked: (id) => get().isNotebookUnlocked(id),
          folderWritable: async () => true,
          migrateLayout: (n) => migrateToShardLayout(n.path).catch(() => undefined),
          firstBuildPrecheck: async (n): Promise<FirstBuildPrecheck> => {
            const r = await firstBuildPrecheck(n.path, n.id, vaultPath, n.encrypted ? (n.ext ?? '') : '');
            return r.kind === 'has-notes'
              ? { kind: 'notes' }
              : r.kind === 'empty'
                ? r
                : { kind: 'undecidable', reason: r.where, detail: n.path };
          },
          firstBuild: async (n) => {
            await migrateNotebookToSqlite(n.path, n.id, n.encrypted, n.encrypted ? (n.ext ?? '') : '');
            await folioMirrorAfterDatabaseBuilt(n.path, n.id, n.encrypted);
          },
          repairHooks: { afterRebuild: () => folioMirrorAfterDatabaseBuilt(nb.path, nb.id, nb.isLocked) },
          reloadFolios: () => void reloadNotebookFolios(store, nb).catch(() => undefined),
          // A list that failed to load once another notebook is shown (or once this one was
          // moved away) gets no banner over the notebook now shown; key and repair messages stay.
          showError: (m) => {
            if ('text' in m && get().selectedNotebookId !== nb.id)
              return void console.warn('[selectNotebook] load of a notebook no longer shown failed:', m.text);
            showSelectionMessage(m);
          },
          actionOffered: () => false,
          lockNotebook: async (id, reason) => {
            try {
              await get().lockNotebook(id, { reason });
              return 'locked';
            } catch (err) {
              if (err instanceof NotebookLockBlockedError) return 'drive-open';
              throw err;
            }
          },
          setReadOnlyVersion: (id, version) => {
            const map = { ...get().readOnlyFutureVersionByNotebook };
            if (version === null) delete map[id];
            else map[id] = version;
            set({ readOnlyFutureVersionByNotebook: map });
          },
          addPendingConflicts: (notes) => addPendingConflicts({ get, set }, notes),
        }),
      );
      trackNotebookOpening(nb.path, opened);
      const page = await opened;
      if (!still(vaultPath) || get().selectedNotebookId !== nb.id) return;
      set({ isLoadingNotes: false });
      if (!page) return;
      await pagingServices(store).adoptFirstPage(nb.id, page.notes, page.count);
      if (!still(vaultPath) || get().selectedNotebookId !== nb.id) return;
      if (nb.persistentId === undefined && !nb.isLocked) {
        const persistentId = globalThis.crypto.randomUUID();
        void mutateNotebookInfoLocked(nb.path, (info) => (typeof info.persistentId === 'string' ? null : { ...info, persistentId }))
          .then((written) => {
            if (written && still(vaultPath))
              set({ notebooks: notebooksOf(get()).map((n) => (n.id === nb.id ? { ...n, persistentId } : n)) });
          })
          .catch(() => undefined);
      }
      if (!nb.isLocked || get().isNotebookUnlocked(nb.id)) {
        const readOnly = getNotesDbReadOnlyVersion(nb.path) !== null;
        void backfillThumbnails({ notebookPath: nb.path, notebookId: nb.id, encrypted: nb.isLocked, readOnly }, (updates) => {
          if (get().selectedNotebookId !== nb.id) return;
          set({ notes: get().notes.map((n) => (n.notebookId === nb.id ? withThumbnail(n, updates.get(n.id)) : n)) });
        }).catch(() => undefined);
      }
      const heal = nb.isLocked
        ? get().isNotebookUnlocked(nb.id)
          ? selfHealExcludedNotes(nb.path, nb.id)
          : null
        : selfHealExcludedNotesPlain(nb.path, nb.id);
      // Healed notes are in the database now: the list is loaded again to show them.
      void heal
        ?.then((r) => {
          if (r.healedNoteIds.length > 0 && still(vaultPath) && get().selectedNotebookId === nb.id) void actions.selectNotebook(nb.id);
        })
        .catch(() => undefined);
      // The notes still left out after the heal are what the notebook's banner tells about.
      void heal
        ?.catch(() => undefined)
        .then(() => notesDbLoadExcludedNotes(nb.path, nb.isLocked ? { notebookId: nb.id } : 'plain'))
        .then((rows) => {
          if (still(vaultPath)) set({ excludedNotesByNotebook: { ...get().excludedNotesByNotebook, [nb.id]: rows } });
        })
        .catch(() => undefined);
    },

    async createNewNotebook(name, theme = 'default', emoji = '📓', coverColor = '#4a9eff') {
      const vaultPath = get().vaultPath;
      try {
        if (!vaultPath) throw new Error('Vaultフォルダが設定されていません');
        const nb = await createNotebook(vaultPath, { name, theme, emoji, coverColor });
        if (still(vaultPath)) set({ notebooks: [...notebooksOf(get()), nb] });
        return nb;
      } catch (err) {
        set({ error: `ノートブックの作成に失敗しました: ${errorText(err)}` });
        return null;
      }
    },

    async deleteNotebook(notebookId, options = {}) {
      const vaultPath = get().vaultPath;
      const nb = notebooksOf(get()).find((n) => n.id === notebookId);
      if (!vaultPath || !nb) return false;
      const drive = vaultLoadPorts();
      try {
        if (getNotesDbReadOnlyVersion(nb.path) !== null) throw new Error(t()('error.notesDbReadOnlyFuture'));
        const held = options.force ? null : drive.driveHoldError(nb.id);
        if (held) throw held;
        await drive.stopDriveIfShowing(nb.id);
      } catch (err) {
        set({ error: `ノートブックの削除に失敗しました: ${errorText(err)}` });
        return false;
      }
      if (await driveMountInFlight()) {
        set({ error: t()('app.encryption_blocked_mount_in_flight') });
        return false;
      }
      const openId = get().selectedNoteId;
      const open = openId === null ? undefined : (get().notes as NoteEntry[]).find((n) => n.id === openId && n.notebookId === nb.id);
      if (open && !(await presaveOpenNote(get, open))) {
        await appendOpLog('NOTEBOOK_DELETE_ABORTED', 'presave-failed');
        set({ error: t()('app.notebook_delete_save_failed') });
        return false;
      }
      try {
        await call('unwatch_notebook_dir', {}).catch(() => undefined);
        await deleteNotebookFolder(vaultPath, nb, { trashMaskName: options.trashMaskName });
        if (get().isNotebookUnlocked(nb.id)) {
          await call('clear_master_key', { notebookId: nb.id }).catch(() => undefined);
          await call('unregister_notebook_key', { notebookId: nb.id }).catch(() => undefined);
        }
        await call('unregister_notebook_root', { notebookId: nb.id }).catch(() => undefined);
        // A save of one of its notes still under way can no longer count on the bases it knew.
        saveWindowOf(store).registry.invalidateNotebook(nb.id);
        await removeDeclinedTags(nb.id);
        if (!still(vaultPath)) return true;
        const keys = { ...get().unlockedKeys };
        delete keys[nb.id];
        const session = { ...get().lastSession };
        const hadSession = nb.id in session;
        delete session[nb.id];
        const remaining = notebooksOf(get()).filter((n) => n.id !== nb.id);
        const wasSelected = get().selectedNotebookId === nb.id;
        set({
          unlockedKeys: keys,
          notebooks: remaining,
          lastSession: session,
          ...(wasSelected ? { selectedNotebookId: null, selectedNoteId: null, selectedFolioId: null, notes: [], folios: [] } : {}),
        });
        const prefsPatch: Record<string, unknown> = {};
        if (hadSession) prefsPatch.lastSession = session;
        const prefs = await readVaultPrefs(vaultPath);
        if (prefs.state === 'ok' && prefs.prefs.lastActiveNotebookId === nb.id) prefsPatch.lastActiveNotebookId = remaining[0]?.id ?? null;
        if (Object.keys(prefsPatch).length > 0) await ports.writeVaultPrefs(prefsPatch).catch(() => undefined);
        return true;
      } catch (err) {
        set({ error: `ノートブックの削除に失敗しました: ${errorText(err)}` });
        return false;
      }
    },

    async refreshNotebooks() {
      const vaultPath = get().vaultPath;
      if (get().startupGate !== 'passed' || !vaultPath) return;
      try {
        const stamps = new Map(notebooksOf(get()).map((n) => [n.id, notebookInfoWriteStamp(n.path)]));
        const loaded = await loadNotebooks(vaultPath);
        if (!still(vaultPath)) return;
        const before = notebooksOf(get());
        if (loaded.notebooks.length === 0 && before.length > 0) return;
        const merged = await Promise.all(
          loaded.notebooks.map(async (nb) => {
            const old = before.find((o) => o.id === nb.id);
            // Written here while the files were read: the window's record is the newer one, and
            // the next refresh reads the file again.
            if (old && stamps.has(old.id) && stamps.get(old.id) !== notebookInfoWriteStamp(old.path)) return old;
            // The window's counts were read from the databases and follow each note made or
            // removed; the files' are written back only now and then. So were its facets, which
            // a plain notebook's file does not hold.
            if (old && !nb.isLocked)
              nb = {
                ...nb,
                noteCount: old.noteCount,
                ...(old.facetDefinitions !== undefined ? { facetDefinitions: old.facetDefinitions } : {}),
              };
            if (!old || !nb.isLocked || !get().isNotebookUnlocked(nb.id)) return nb;
            const kept: Notebook = {
              ...nb,
              name: old.name,
              emoji: old.emoji,
              theme: old.theme,
              pinnedNoteIds: old.pinnedNoteIds,
              facetDefinitions: old.facetDefinitions,
              persistentId: old.persistentId,
              noteCount: old.noteCount,
            };
            if (old.lineSpacing !== undefined) kept.lineSpacing = old.lineSpacing;
            else delete kept.lineSpacing;
            return reopenSealedSettings(kept, old.encryption, nb.encryption);
          }),
        );
        set({ notebooks: merged });
        readNoteCounts(merged.filter((nb) => !before.some((o) => o.id === nb.id)));
        void get().returnRescuedNotes();
        await repairRolledBackKeyWraps(vaultPath, merged);
        if (!still(vaultPath)) return;
        void vaultLoadPorts()
          .scanStrayNotebooks(vaultPath, loaded.folders, store)
          .catch(() => undefined);
        applyManifest(loaded.manifest);
      } catch (err) {
        set({ error: `ノートブックの更新に失敗しました: ${errorText(err)}` });
      }
    },

    async reorderNotebooks(ids) {
      const vaultPath = get().vaultPath;
      if (!vaultPath) return;
      const all = notebooksOf(get());
      const listed = ids.map((id) => all.find((n) => n.id === id)).filter((n): n is Notebook => n !== undefined);
      set({ notebooks: [...listed, ...all.filter((n) => !ids.includes(n.id))] });
      try {
        await writeReorder(vaultPath, ids);
      } catch (err) {
        if (err instanceof ManifestReadError) {
          const future = err.reason === 'unsupported_version' && !err.rebuildable;
          set({ error: t()(future ? 'manifest.reorderFailedFuture' : 'manifest.reorderFailed') });
          if (err.reason !== 'io_failed')
            applyManifest({ state: 'unreadable', reason: err.reason, rebuildable: err.rebuildable, order: [] });
        } else {
          set({ error: `ノートブックの並べ替えに失敗しました: ${errorText(err)}` });
        }
      }
    },

    async rebuildManifestOrder() {
      const vaultPath = get().vaultPath;
      if (!vaultPath) return 'failed';
      let result: RebuildOutcome;
      try {
        const found = (await loadNotebooks(vaultPath)).notebooks.map((n) => n.id);
        result = await rebuildManifest(vaultPath, found);
      } catch {
        result = 'failed';
      }
      if (!still(vaultPath)) return 'stale';
      if (result === 'rebuilt' || result === 'not_needed') {
        await checkManifestState(vaultPath);
        if (result === 'rebuilt') await actions.refreshNotebooks();
      }
      set({ manifestRebuildResult: result } as Partial<AppState>);
      return result;
    },

    dismissManifestIssue() {
      const issue = get().manifestIssue as ManifestIssue | null;
      if (issue) set({ manifestIssue: { ...issue, dismissed: true } });
      set({ manifestRebuildResult: null } as Partial<AppState>);
    },

    async updateNotebookSpacing(notebookId, patch) {
      const nb = notebooksOf(get()).find((n) => n.id === notebookId);
      if (!nb) return;
      const locked = nb.isLocked && !get().isNotebookUnlocked(nb.id);
      try {
        const filePatch: NotebookInfoPatch = locked
          ? { mask_name: patch.maskName, mask_emoji: patch.maskEmoji }
          : {
              name: patch.name,
              emoji: patch.emoji,
              lineSpacing: patch.lineSpacing,
              theme: patch.theme,
              mask_name: patch.maskName,
              mask_emoji: patch.maskEmoji,
            };
        if (nb.isLocked && !locked) {
          // Sealed under the notebook's key; the plain twins are then never written.
          const blobs: Record<string, unknown> = {};
          for (const [field, blob] of SEALED_SETTINGS) {
            const value = patch[field];
            if (value !== undefined) blobs[blob] = value === null ? null : await encryptNoteData(value, nb.id);
          }
          filePatch.encryptionBlobs = blobs;
        }
        const written = await updateNotebookInfoLocked(nb.path, filePatch);
        const next: Notebook = { ...nb };
        if (nb.isLocked && written.encryption && typeof written.encryption === 'object')
          next.encryption = written.encryption as Record<string, unknown>;
        if (locked) {
          if (patch.maskName !== undefined) next.name = next.maskName = patch.maskName;
          if (patch.maskEmoji !== undefined) next.emoji = next.maskEmoji = patch.maskEmoji;
        } else {
          if (patch.name !== undefined) next.name = patch.name;
          if (patch.emoji !== undefined) next.emoji = patch.emoji;
          if (patch.theme !== undefined) next.theme = patch.theme;
          if (patch.lineSpacing === null) delete next.lineSpacing;
          else if (patch.lineSpacing !== undefined) next.lineSpacing = patch.lineSpacing;
        }
        set({ notebooks: notebooksOf(get()).map((n) => (n.id === nb.id ? next : n)) });
      } catch (err) {
        if (!(err instanceof NotebookInfoReadError)) set({ error: `ノートブック設定の保存に失敗しました: ${errorText(err)}` });
        // A damaged settings file is offered to be replaced by its backup (the offer checks the file).
        else if (
          !(await vaultLoadPorts()
            .offerCorruptNotebookInfoRestore(nb.id)
            .catch(() => false))
        )
          set({ error: err.message });
      }
    },
  };
  return actions;
}
