// The records the store's fields hold: notebooks, notes' paging, folios, the trash, saves,
// resources, the virtual drive and updates. The modules that make and read them re-export
// the ones they own, so the store's contract needs none of those modules.

import type { EncryptedBlob, Millis } from '../client/records';
import type { NonRevivableNote } from '../client/rollbackCheck';
import type { MessageKey } from '../i18n/keys';
import type { NoteEntry } from './noteEntry';

export interface Notebook {
  id: string;
  name: string;
  emoji: string;
  theme: string;
  coverColor: string;
  lineSpacing?: string;
  pinnedNoteIds?: unknown;
  persistentId?: string;
  encryption?: Record<string, unknown>;
  isLocked: boolean;
  maskName?: string;
  maskEmoji?: string;
  noteCount: number;
  path: string;
  facetDefinitions?: unknown[];
}

export interface ManifestIssue {
  reason: string;
  rebuildable: boolean;
  dismissed: boolean;
}

export interface NotesPagination {
  notebookId: string;
  offset: number;
  total: number;
  hasMore: boolean;
  isLoadingMore: boolean;
}

export interface FullLoadState {
  loading: boolean;
  error: boolean;
}

export interface SearchIndexEntry {
  note: NoteEntry;
  notebookName: string;
  plain: string;
  rev?: string;
}

export interface Folio {
  id: string;
  notebookId: string;
  name: string;
  parentId: string | null;
  emoji?: string;
  color?: string;
  createdAt: string;
  updatedAt: string;
  pinnedNoteIds?: string[];
  viewMode?: string;
  sortMode?: string;
  trashedAt?: Millis;
  encrypted_name?: EncryptedBlob;
  encrypted_emoji?: EncryptedBlob;
}

/** How far a folio copy has got, in notes. */
export interface CopyFolioProgress {
  current: number;
  total: number;
}

export interface FolioUndo {
  notebookId: string;
  folioId: string;
  name: string;
  seq: number;
}

export interface TrashNoteInfo {
  id: string;
  title: string;
  notebookId: string | null;
  updatedAt: number | null;
  encryptedResources?: unknown[];
  encryptedResourceFolders?: unknown[];
}

export interface TrashItem {
  trashPath: string;
  displayName: string;
  originalFolderName: string;
  isNotebook: boolean;
  noteInfo?: TrashNoteInfo;
  parsedNotebookId: string | null;
  parsedNoteId: string | null;
  resolvedNotebookId: string | null;
  deletedAt: number;
  encrypted: boolean;
  isMigtemp: boolean;
}

/** Raised after each automatic history write of a note: the note key and when. */
export interface HistorySaveSignal {
  key: string;
  nonce: number;
}

export type BodyLoadError = 'load' | 'verify';

/** A conflict copy found beside a note: the same record as a note a rollback could not revive. */
export type ConflictFound = NonRevivableNote;

export type ListSource = 'dat' | 'note.dat' | 'none';

export interface RollbackDetection {
  noteFolder: string;
  ext: string;
  notebookId: string;
  noteId: string;
  count: number;
  detectedAt: string;
  atSave: boolean;
}

/** What the store keeps of a detection, one entry per note. */
export type RollbackRecord = Pick<RollbackDetection, 'notebookId' | 'noteId' | 'count' | 'detectedAt'>;

export interface UploadProgress {
  current: number;
  total: number;
  /** Milliseconds; kept from the first value of one operation. */
  startTime: number;
  fileName: string;
}

export interface MoveNoteProgress {
  current: number;
  total: number;
  fileName?: string;
}

export interface DriveMount {
  noteId: string;
  notePath: string;
  notebookId: string;
  notebookPath: string;
  fileExt: string;
  driveLetter: string;
  /** The folder the drive is mounted on, as the back end reported it. */
  mountPath?: string;
  mountedAt: number;
  snapshotStale: boolean;
  legacyMissingFolderPaths: string[];
  mountedSource: ListSource;
}

/** A message of the drive shown in the window, with what a sealed one needs to be opened. */
export interface WinfspNotice {
  /** The notice's number in this window, rising in the order the notices came. */
  seq: number;
  key: MessageKey;
  sealed: EncryptedBlob | null;
  notebookId: string | null;
  fileName: string | null;
  path: string | null;
  at: number;
}

/** The newer release the window offers: its version and release notes. */
export interface UpdateNotice {
  version: string;
  notes: string;
}

export type ForceUpdateLock = { reason: 'minVersion' } | { reason: 'schema'; count: number };

/** What is left of a finished conversion for the last step. */
export interface FinishedConversion {
  originalNotebookId: string;
  unresolvedResourceCount: number;
  pendingMirrorChanges: number;
  leftoverFileCount: number;
}
