// The application state store's contract: its fields with their initial values, the
// actions every window has, and the window's store and its hook. Each slice module adds
// its own actions to `AppState` (an interface merged by the slice's module), and the frame
// assembles the slices into one store when the window's script starts. Windows never
// share a store; they exchange state only through commands and events.

import type { StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { isLanguageCode, type LanguageCode } from '../i18n/translator';
import type { ExcludedNoteRow, ResourceScanEntry } from '../client/records';
import type { NoteEntry } from './noteEntry';
import type {
  Notebook,
  ManifestIssue,
  FullLoadState,
  NotesPagination,
  SearchIndexEntry,
  Folio,
  FolioUndo,
  CopyFolioProgress,
  TrashItem,
  HistorySaveSignal,
  BodyLoadError,
  ConflictFound,
  RollbackRecord,
  UploadProgress,
  MoveNoteProgress,
  DriveMount,
  WinfspNotice,
  ForceUpdateLock,
  UpdateNotice,
} from './records';

export type Theme = 'dark' | 'light';
export type SidebarLayout = 'pinned' | 'collapsed';
export type LineSpacing = 'tight' | 'compact' | 'standard' | 'relaxed';
/** Every vault action waits for "passed". */
export type StartupGate = 'pending' | 'locked' | 'passed';

export interface PanelWidths {
  sidebar: number;
  noteList: number;
  infoPanel: number;
}

export interface ErrorAction {
  kind: 'restoreCorruptNotebookInfo' | 'recoverDespiteKeyCheck' | 'retryNotebookReload' | 'managePendingRecoveryDisplays';
  forError: string;
  [data: string]: unknown;
}

/** A folder of the vault that looks like a notebook but has no notebook information. */
export interface StrayNotebookFolder {
  id: string;
  path: string;
}

export interface AppStateFields {
  // Vault
  vaultPath: string | null;
  vaultMissing: boolean;
  isLoaded: boolean;
  lastSession: Record<string, { noteId?: string | null; folioId?: string | null }>;
  _startupNotebookId: string | null;
  // Notebooks
  notebooks: Notebook[];
  selectedNotebookId: string | null;
  manifestIssue: ManifestIssue | null;
  readOnlyFutureVersionByNotebook: Record<string, number>;
  // Lost and damaged settings
  strayNotebookFolders: StrayNotebookFolder[];
  restorableFromBak: unknown[];
  restorableFromBakSig: string;
  restorableFromBakCount: number;
  // Errors
  error: string | null;
  errorAction: ErrorAction | null;
  // Keys
  unlockedKeys: Record<string, true>;
  unlockReloadingNotebookIds: Record<string, true>;
  lockingNotebookIds: Record<string, number>;
  recoveryRevealRequest: { token: string; notebookId: string } | null;
  pendingRecoveryListOpen: boolean;
  // Notes
  notes: NoteEntry[];
  selectedNoteId: string | null;
  isLoadingNotes: boolean;
  notesPagination: NotesPagination | null;
  isFullyLoaded: Map<string, boolean>;
  fullLoadState: Record<string, FullLoadState>;
  _searchIndex: SearchIndexEntry[] | null;
  _searchIndexDirtyIds: Set<string>;
  externalNotesDbChangeNonce: number;
  // Saving
  isSaving: boolean;
  historySaveSignal: HistorySaveSignal | null;
  _savedContentMap: Record<string, string>;
  _savedTitleMap: Record<string, string>;
  _forceEditorRefresh: Record<string, number>;
  _bodyVerifyPending: Record<string, true>;
  _noteBodyLoadError: Record<string, BodyLoadError>;
  conflictPending: ConflictFound[];
  excludedNotesByNotebook: Record<string, ExcludedNoteRow[]>;
  rollbackDetections: RollbackRecord[];
  // Folios and tags
  folios: Folio[];
  trashedFolios: Folio[];
  folioUndo: FolioUndo | null;
  selectedFolioId: string | null;
  tagSortKey: string;
  tagSortDir: 'asc' | 'desc';
  facetSortKey: string;
  facetSortDir: 'asc' | 'desc';
  // Resources
  resources: ResourceScanEntry[];
  plainResourceCount: number;
  uploadProgress: UploadProgress | null;
  uploadCancelled: boolean;
  moveNoteProgress: MoveNoteProgress | null;
  _moveNoteAbortController: AbortController | null;
  copyFolioProgress: CopyFolioProgress | null;
  _copyFolioAbortController: AbortController | null;
  // Trash
  trashItems: TrashItem[];
  trashLoadState: string;
  _trashOwnerResolutions: Record<string, string>;
  _trashOwnerGen: number;
  // Virtual drive
  winfspMount: DriveMount | null;
  winfspStatus: string;
  winfspError: string | null;
  winfspNewCount: number;
  winfspNotice: WinfspNotice | null;
  winfspStickyNotices: WinfspNotice[];
  winfspBlockedPaths: string[];
  // Exit and update
  exitWait: string;
  updateAvailable: UpdateNotice | null;
  autoCheckUpdates: boolean;
  updateDismissedForSession: boolean;
  updateStatus: string;
  startupGate: StartupGate;
  forceUpdateLock: ForceUpdateLock | null;
  /** The PIN gate covers the window's content (set by the gate); dialogs then show no notebook details. */
  contentConcealed: boolean;
  // Appearance
  globalLineSpacing: LineSpacing;
  globalFontSize: number;
  appLanguage: LanguageCode;
  appTheme: Theme;
  panelWidths: PanelWidths;
  sidebarLayout: SidebarLayout;
  // Diary
  diaryTimeline: unknown;
}

export interface AppStateActions {
  setGlobalLineSpacing(value: LineSpacing): Promise<void>;
  setGlobalFontSize(value: number): Promise<void>;
  setAppLanguage(value: LanguageCode): Promise<void>;
  setAppTheme(value: Theme): Promise<void>;
  setPanelWidths(value: PanelWidths): Promise<void>;
  setSidebarLayout(value: SidebarLayout): Promise<void>;
  clearError(): void;
  setError(error: string | null): void;
  setExitWait(value: string): void;
  /** Tells the views that read notes (the list, the diary, the information panel) that the database changed outside them. */
  bumpExternalNotesDbChangeNonce(): void;
  isNotebookUnlocked(notebookId: string): boolean;
  getUnlockedNotebookIds(): string[];
  /** The forced-update screen's update: check, download and install, then the restart; rejects when a step fails. */
  retryForceUpdate(): Promise<void>;
}

/**
 * The whole state of a window's store. Each slice module adds its actions to this interface
 * where it defines them (`declare module` on this file), so the contract lives here while
 * the slices, above it, import it without a cycle; the frame's `createAppStore` must supply
 * every member.
 */
export interface AppState extends AppStateFields, AppStateActions {}

/** Where the store's settings go; each window's start-up wires the real ones. */
export interface StorePorts {
  /** Writes fields of the vault preference file; rejects when it cannot. */
  writeVaultPrefs(patch: Record<string, unknown>): Promise<void>;
  /** Writes keys of `vault-settings.json` and saves it. */
  writeSettings(patch: Record<string, unknown>): Promise<void>;
  /** Sends a window event to all windows. */
  emitAll(event: string, payload: unknown): Promise<void>;
  /** Asks the shell to theme this window. */
  setWindowTheme(theme: Theme): Promise<void>;
  localStorage: Pick<Storage, 'getItem' | 'setItem'> | null;
}

export interface WindowLocation {
  search: string;
  pathname: string;
}

/** Start-up gate by window kind: compact and note windows (and no window at all) pass at once. */
export function initialStartupGate(location: WindowLocation | null): StartupGate {
  if (!location) return 'passed';
  const q = new URLSearchParams(location.search);
  if (q.get('compact') === '1' || q.get('noteWindow') === '1' || location.pathname.endsWith('note-window.html')) return 'passed';
  return 'pending';
}

function readAutoCheckUpdates(storage: StorePorts['localStorage']): boolean {
  try {
    return storage?.getItem('autoCheckUpdates') !== 'false';
  } catch {
    return true;
  }
}

// The theme the page was first painted with, until the stored preference is read.
function readFirstPaintTheme(storage: StorePorts['localStorage']): Theme {
  try {
    return storage?.getItem('kq-theme') === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

export function initialFields(location: WindowLocation | null, storage: StorePorts['localStorage']): AppStateFields {
  return {
    vaultPath: null,
    vaultMissing: false,
    isLoaded: false,
    lastSession: {},
    _startupNotebookId: null,
    notebooks: [],
    selectedNotebookId: null,
    manifestIssue: null,
    readOnlyFutureVersionByNotebook: {},
    strayNotebookFolders: [],
    restorableFromBak: [],
    restorableFromBakSig: '',
    restorableFromBakCount: 0,
    error: null,
    errorAction: null,
    unlockedKeys: {},
    unlockReloadingNotebookIds: {},
    lockingNotebookIds: {},
    recoveryRevealRequest: null,
    pendingRecoveryListOpen: false,
    notes: [],
    selectedNoteId: null,
    isLoadingNotes: false,
    notesPagination: null,
    isFullyLoaded: new Map(),
    fullLoadState: {},
    _searchIndex: null,
    _searchIndexDirtyIds: new Set(),
    externalNotesDbChangeNonce: 0,
    isSaving: false,
    historySaveSignal: null,
    _savedContentMap: {},
    _savedTitleMap: {},
    _forceEditorRefresh: {},
    _bodyVerifyPending: {},
    _noteBodyLoadError: {},
    conflictPending: [],
    excludedNotesByNotebook: {},
    rollbackDetections: [],
    folios: [],
    trashedFolios: [],
    folioUndo: null,
    selectedFolioId: null,
    tagSortKey: 'count',
    tagSortDir: 'desc',
    facetSortKey: 'name',
    facetSortDir: 'asc',
    resources: [],
    plainResourceCount: 0,
    uploadProgress: null,
    uploadCancelled: false,
    moveNoteProgress: null,
    _moveNoteAbortController: null,
    copyFolioProgress: null,
    _copyFolioAbortController: null,
    trashItems: [],
    trashLoadState: 'idle',
    _trashOwnerResolutions: {},
    _trashOwnerGen: 0,
    winfspMount: null,
    winfspStatus: 'idle',
    winfspError: null,
    winfspNewCount: 0,
    winfspNotice: null,
    winfspStickyNotices: [],
    winfspBlockedPaths: [],
    exitWait: 'none',
    updateAvailable: null,
    autoCheckUpdates: readAutoCheckUpdates(storage),
    updateDismissedForSession: false,
    updateStatus: 'idle',
    startupGate: initialStartupGate(location),
    forceUpdateLock: null,
    contentConcealed: false,
    globalLineSpacing: 'standard',
    globalFontSize: 14,
    appLanguage: 'en',
    appTheme: readFirstPaintTheme(storage),
    panelWidths: { sidebar: 220, noteList: 280, infoPanel: 240 },
    sidebarLayout: 'pinned',
    diaryTimeline: null,
  };
}

export type AppStore = StoreApi<AppState>;

/** `sidebarLayout` as read from the settings file: "collapsed" or else pinned. */
export const readSidebarLayout = (v: unknown): SidebarLayout => (v === 'collapsed' ? 'collapsed' : 'pinned');

/** A mirrored language counts only when it is one of the six codes. */
export const readMirroredLanguage = (v: unknown): LanguageCode | null => (isLanguageCode(v) ? v : null);

let windowStore: AppStore | null = null;

/** This window's store (created by the window's start-up). */
export function setWindowStore(store: AppStore): void {
  windowStore = store;
}

export function getWindowStore(): AppStore {
  if (!windowStore) throw new Error('the window store is not created yet');
  return windowStore;
}

export function useAppStore<T>(selector: (s: AppState) => T): T {
  return useStore(getWindowStore(), selector);
}
