// The records the back end reads from command arguments and writes in its replies, with
// the keys it uses (mostly snake_case, camelCase where the back end writes it so).
//
// Result records always carry every key: a value the back end does not have is null.
// Keys marked optional (`?`) are left out of a reply when they have no value, or may be
// left out of an argument (the back end then uses its default). Columns holding JSON
// (`tags`, `member_folio_ids`, `label_ids`, `facet_values`, ...) travel as JSON text.

/** Times in milliseconds since the epoch. */
export type Millis = number;

// ---- Keys

/** One AES-256-GCM value, both parts lower-case hexadecimal. */
export interface EncryptedBlob {
  nonce: string;
  ciphertext: string;
}

/** Argon2id costs as a notebook's information stores them (memory in KiB). */
export interface Argon2Params {
  m_cost: number;
  t_cost: number;
  p_cost: number;
}

/** What a candidate unlock checks its wrap against; each lineage is a `keyWrapLineage` object or null. */
export interface KeyWrapLineageRecheck {
  mainWrap?: EncryptedBlob | null;
  mainLineage?: unknown;
  acceptLineages?: unknown[];
}

/** Which `accept` wrap is the newest, and the notebook information (or null) that holds it. */
export interface KeyWrapNewestCheck {
  index: number;
  info: unknown;
}

export interface CandidateUnlockResult {
  accepted: boolean;
  index: number;
}

export interface SupersededCheckResult extends CandidateUnlockResult {
  superseded: boolean;
}

/** The members double as those of a notebook information's `encryption` object. */
export interface CreatedNotebookKey {
  salt: string;
  argon2_params: Argon2Params;
  password_wrapped_key: EncryptedBlob;
  recovery_wrapped_key: EncryptedBlob;
  verify_blob: EncryptedBlob;
  /** The key itself is never sent: this token fetches it once for display. */
  recovery_display_token: string;
}

export interface RegeneratedRecoveryKey {
  recovery_wrapped_key: EncryptedBlob;
  recovery_display_token: string;
}

export interface ChangedPasswordWrap {
  new_password_wrapped_key: EncryptedBlob;
}

export interface NotebookKeyHolders {
  notebook_id: string;
  /** Labels of the windows holding the key. */
  labels: string[];
}

export interface PendingRecoveryEntry {
  token: string;
  notebookId: string;
  minutesAgo: number;
}

export type LineageVerdict = 'verified' | 'unauthenticated' | 'mismatch';

// ---- Notes

/** A note without its body. */
export interface NoteMeta {
  id: string;
  title: string;
  tags: string;
  theme: string;
  is_pinned: boolean;
  folio_id: string | null;
  sort_order: number | null;
  thumbnail_src: string | null;
  created_at: Millis;
  updated_at: Millis;
  preview: string;
  member_folio_ids: string | null;
  line_spacing: string | null;
  is_liked: boolean | null;
  is_bookmarked: boolean | null;
  label_ids: string | null;
  facet_values: string | null;
  noteinfo_backfilled: number;
  thumbnail_resource_id: string | null;
  thumbnail_mime: string | null;
  encrypted_resources: string | null;
  encrypted_resource_folders: string | null;
  diary_pinned_at: string | null;
  scheduled_at: string | null;
  shard_num: number;
  trashed_at: Millis | null;
  thumbnail_explicit: number | null;
}

/**
 * A whole note to write: the columns of `NoteMeta` but the resource and trash columns,
 * with its body. Left-out keys take the back end's defaults (`shard_num` 1).
 */
export type NoteRow = Pick<
  NoteMeta,
  'id' | 'title' | 'tags' | 'theme' | 'is_pinned' | 'folio_id' | 'sort_order' | 'thumbnail_src' | 'created_at' | 'updated_at'
> & {
  content: string;
  preview?: string | null;
} & Partial<
    Pick<
      NoteMeta,
      | 'member_folio_ids'
      | 'line_spacing'
      | 'is_liked'
      | 'is_bookmarked'
      | 'label_ids'
      | 'facet_values'
      | 'noteinfo_backfilled'
      | 'thumbnail_resource_id'
      | 'thumbnail_mime'
      | 'diary_pinned_at'
      | 'scheduled_at'
      | 'shard_num'
      | 'thumbnail_explicit'
    >
  >;

export interface NoteContentRow {
  id: string;
  content: string;
}

export interface NoteContentShardRow extends NoteContentRow {
  shard_num: number;
}

export interface NoteFolioMembershipRow {
  id: string;
  member_folio_ids: string | null;
  shard_num: number;
}

export interface NotePreviewRow {
  id: string;
  preview: string;
}

export interface NoteContentRev {
  content: string;
  updated_at: Millis;
  trashed: boolean;
}

/** A row of a conflict copy: the flags stay stored integers, and an older copy may lack columns. */
export interface ConflictNoteRow {
  id: string;
  title: string;
  updated_at: Millis;
  created_at: Millis;
  content: string;
  encrypted_resources: string | null;
  encrypted_resource_folders: string | null;
  member_folio_ids: string | null;
  facet_values: string | null;
  trashed_at: Millis | null;
  tags: string | null;
  theme: string | null;
  is_pinned: number | null;
  folio_id: string | null;
  sort_order: number | null;
  thumbnail_src: string | null;
  line_spacing: string | null;
  is_liked: number | null;
  is_bookmarked: number | null;
  label_ids: string | null;
  noteinfo_backfilled: number | null;
  thumbnail_resource_id: string | null;
  thumbnail_mime: string | null;
  diary_pinned_at: string | null;
  scheduled_at: string | null;
  shard_num: number | null;
  thumbnail_explicit: number | null;
}

export interface ConflictScanResult {
  rows: ConflictNoteRow[];
  /** Columns of the copy that this version does not know. */
  unknown_columns: string[];
}

/** New note-information values of one note; a left-out or null value keeps the stored one. */
export interface NoteinfoMetaUpdate {
  id: string;
  member_folio_ids?: string | null;
  line_spacing?: string | null;
  is_liked?: boolean | null;
  is_bookmarked?: boolean | null;
  label_ids?: string | null;
  facet_values?: string | null;
  diary_pinned_at?: string | null;
  scheduled_at?: string | null;
}

export interface MetaFieldApply {
  note_id: string;
  field: string;
  value_text?: string | null;
  value_bool?: boolean | null;
}

/** The stored state an optimistic write expects; without `content_sha256` it never matches. */
export interface NoteBaseExpect {
  updated_at?: Millis | null;
  content_sha256?: string | null;
}

/** One row of a batch of optimistic saves; `writeTags` writes its tag list too, which a body save keeps as stored. */
export interface NoteSaveIfBase {
  row: NoteRow;
  expect: NoteBaseExpect;
  writeTags?: boolean;
}

export type SaveStatus = 'written' | 'inserted' | 'conflict';

/** The `db_` members come with "conflict", the others with a stored save. */
export interface SaveIfBaseResult {
  status: SaveStatus;
  updated_at?: Millis;
  content_sha256?: string;
  unchanged: boolean;
  db_updated_at?: Millis;
  db_content?: string;
  db_tags?: string;
}

export interface ContentAndCacheUpdateResult {
  result: 'written' | 'skipped' | 'cache-failed';
  updatedAt: Millis;
  /** The cache file got a modification time in the future. */
  cacheFutureMtime: boolean;
  cacheRemoved: boolean;
}

export interface BulkInsertError {
  path: string;
  kind: 'read' | 'blob_parse' | 'decrypt' | 'utf8' | 'plaintext_parse';
  message: string;
}

export interface BulkInsertEncryptedResult {
  inserted: number;
  errors: BulkInsertError[];
}

export interface ExcludedNoteRow {
  note_id: string;
  note_path: string;
  kind: 'utf8' | 'blob_parse' | 'decrypt' | 'plaintext_parse';
  message: string | null;
  /** ISO 8601; rows are ordered by this text. */
  detected_at: string;
}

// ---- Folios, facets, custom order, links, diary

export interface FolioRow {
  id: string;
  notebook_id: string;
  /** Empty while the name is stored encrypted. */
  name: string;
  parent_id: string | null;
  emoji: string | null;
  color: string | null;
  pinned_note_ids: string | null;
  encrypted_name_nonce: string | null;
  encrypted_name_ciphertext: string | null;
  encrypted_emoji_nonce: string | null;
  encrypted_emoji_ciphertext: string | null;
  sort_order: number;
  created_at: string;
  updated_at: string;
  view_mode: string | null;
  sort_mode: string | null;
  trashed_at: Millis | null;
}

/** A folio row to write: the last three columns may be left out. */
export type FolioRowInput = Omit<FolioRow, 'view_mode' | 'sort_mode' | 'trashed_at'> &
  Partial<Pick<FolioRow, 'view_mode' | 'sort_mode' | 'trashed_at'>>;

export interface FacetDefinitionRow {
  id: string;
  notebook_id: string;
  name: string;
  /** JSON array text of the option labels. */
  options: string;
  sort_order: number;
  created_at: string;
  updated_at: string;
}

/** One folio column: `is_int` picks `value_int` or `value_text`; a missing chosen value writes NULL. */
export interface FolioColumnUpdate {
  column: string;
  value_text?: string | null;
  value_int?: number | null;
  is_int?: boolean;
}

export interface NoteLinkRow {
  source_id: string;
  target_id: string;
}

export interface BacklinkRow {
  id: string;
  title: string;
  preview: string;
}

export interface CustomOrderRank {
  note_id: string;
  sort_order: number;
}

export interface DiaryCalendarMetaRow {
  id: string;
  created_at: Millis;
  scheduled_at: string | null;
  preview: string;
  member_folio_ids: string | null;
  label_ids: string | null;
  diary_pinned_at: string | null;
  thumbnail_src: string | null;
  thumbnail_resource_id: string | null;
  updated_at: Millis;
}

export interface DiaryCalendarMetaSinceRow extends DiaryCalendarMetaRow {
  /** Null for a live note. */
  trashed_at: Millis | null;
}

// ---- Index, preference and operation-log files

export interface OpLogEntry {
  ts: string;
  op: string;
  detail: string;
  debug?: string;
}

/** The operation log as its file holds it. */
export interface OpLogFile {
  entries: OpLogEntry[];
}

export interface IndexFileReadResult {
  /** Null when the file is missing or not UTF-8. */
  content: string | null;
  bakContent: string | null;
  /** Empty when the file is missing. */
  tag: string;
  bakState: 'absent' | 'present' | 'error';
}

export interface VaultPrefsReadResult {
  exists: boolean;
  /** The file's bytes; null exactly when it does not exist. */
  bytes: number[] | null;
  tag: string;
}

// ---- Lifecycle

export interface LiveSnapshot {
  live_ids: string[];
  trashed_ids: string[];
  live_count: number;
}

export interface HeaderVersionEntry {
  folder: string;
  userVersion: number;
  future: boolean;
  /** Looked up only for a future version. */
  name: string | null;
}

/** `pages` goes with "key-mismatch", `reason` with "key-check-undetermined". */
export interface RecoveryBodyProbe {
  kind: 'not-encrypted' | 'body-readable' | 'body-unreadable' | 'key-mismatch' | 'key-check-undetermined';
  pages: number | null;
  reason: string | null;
}

export interface SnapshotCreateResult {
  fileName: string;
  mode: 'normal' | 'compat' | 'publish-only';
}

// ---- Resources and folders

export interface DecryptedBytes {
  bytes_base64: string;
  mime_type: string;
}

export type ResourceV2Header = { kind: 'v2v3'; name: string; mime: string; size: number } | { kind: 'legacy' } | { kind: 'invalid' };

export interface MirrorDecryptResult {
  status: 'ok' | 'corrupt' | 'key_unavailable';
  /** Present with "ok". */
  plaintext: string | null;
}

export interface NoteCacheReadResult {
  cache_path: string;
  content: string | null;
  error: string | null;
}

export interface PlainNoteReadResult {
  note_path: string;
  content: string | null;
  error: string | null;
}

export interface EncryptedNoteReadResult {
  note_path: string;
  plaintext: string | null;
  error: string | null;
}

export interface DataDirFileEntry {
  /** With "/" separators. */
  path: string;
  size: number;
}

export interface ScanDataDirDeepResult {
  files: DataDirFileEntry[];
  truncated: boolean;
  /** At most five. */
  failedPaths: string[];
}

export interface ResourceScanEntry {
  kind: 'file' | 'folder';
  id: string;
  name: string;
  path: string;
  /** Files only. */
  type?: 'image' | 'video' | 'pdf' | 'other';
  /** Files only: a display text such as "1.5 KB". */
  size?: string;
  /** Folders only. */
  children?: ResourceScanEntry[];
}

export interface ScanResourcesResult {
  entries: ResourceScanEntry[];
  truncated: boolean;
  failedPaths: string[];
}

export interface FolderStructureEntry {
  absolute_path: string;
  relative_path: string;
  is_dir: boolean;
}

export interface RescueNoteWriteResult {
  path: string;
  stem: string;
}

export type NotebookInfoCreateOutcome = 'created' | 'already_exists' | 'folder_missing' | 'invalid_path' | 'not_main' | 'io_error';

// ---- Batch jobs

/** A thumbnail is made only when both `thumb_path` and `thumb_max_size` are given. */
export interface FileEncryptJob {
  source_path: string;
  dest_path: string;
  mime_type: string;
  original_name: string;
  thumb_path?: string | null;
  thumb_max_size?: number | null;
}

export interface FileRekeyJob {
  source_path: string;
  /** Inside the session's staging folder. */
  dest_path: string;
  mime_type: string;
  original_name: string;
}

export interface CopyJob {
  source_path: string;
  dest_path: string;
}

export interface Phase3Item {
  dest_note_folder_path: string;
  file_ext: string;
  source_note_path: string;
  note_content: string;
  note_meta_json: string;
  resources_json: string;
  noteinfo_json: string;
}

// ---- Preservation and cloning

/** A notebook as the preservation, clone and inspection commands name it. */
export interface NotebookRef {
  notebook_path: string;
  notebook_id: string;
  encrypted: boolean;
}

export interface PreserveSessionBeginResult {
  sessionId: string;
  /** Decimal text of a 64-bit number. */
  leaseToken: string;
  createdAtUtcMs: Millis;
  /** Labels of the windows asked to hold. */
  holdRequested: string[];
}

export interface StagingMarkResult {
  mark: 'confirmed' | 'unsupported' | 'unconfirmed';
}

export interface StagingVerifyFailure {
  relPath: string;
  kind: 'unreadable' | 'not-regular-file' | 'malformed' | 'incomplete' | 'auth-failed' | 'encrypted-with-source-key' | 'chunk-auth-failed';
}

export interface StagingDecryptVerifyStats {
  filesTotal: number;
  fullVerified: number;
  partialVerified: number;
  skipped: number;
  bytesRead: number;
  fullMs: number;
  partialMs: number;
  elapsedMs: number;
  failureCount: number;
  failures: StagingVerifyFailure[];
}

/** A staging session's `.pvheartbeat` file; the optional keys are left out when unset. */
export interface HeartbeatFile {
  v: number;
  sessionId: string;
  createdAtUtcMs: Millis;
  lastBeatUtcMs: Millis;
  seq: number;
  /** "staging" or "committing". */
  phase?: string;
  deviceInstallId?: string;
  direction?: string;
  sourceFingerprint?: string;
}

export interface PreserveFinalizeResult {
  finalPath: string;
  outcome: string;
  attempts: number;
}

export interface PreserveHoldStatus {
  sessionId: string;
  notebookPath: string;
  pending: string[];
  allAcked: boolean;
}

export interface CloneBeginResult {
  sessionId: string;
  sourceDigest: string;
  sourceUserVersion: number;
}

export interface CloneApplyResult {
  applied: number;
  rowsAffected: number;
  skipped: string[];
}

/** One operation of a clone patch; names are checked against the clone's schema by the back end. */
export type DbPatchOp =
  | { kind: 'UpdateCell'; table: string; keyColumn: string; keyValue: unknown; column: string; value: unknown }
  | { kind: 'SetColumnAll'; table: string; column: string; value: unknown }
  | { kind: 'RemapValues'; table: string; column: string; map: Record<string, string> }
  | { kind: 'RemapJsonArray'; table: string; column: string; map: Record<string, string> }
  | { kind: 'RemapPrefix'; table: string; column: string; from: string; to: string; op: 'replace' | 'delete' }
  | { kind: 'DeleteRows'; table: string; column: string; values: unknown[] }
  | { kind: 'InsertRow'; table: string; values: Record<string, unknown> }
  | { kind: 'UpdateRow'; table: string; keyColumn: string; keyValue: unknown; set: Record<string, unknown> }
  | { kind: 'UpsertRow'; table: string; values: Record<string, unknown> }
  | { kind: 'PurgeTrashedNotes' }
  | { kind: 'PatchFolio'; id: string; set: Record<string, unknown> };

export interface SchemaColumnInfo {
  name: string;
  type: string;
  notNull: boolean;
  defaultValue: string | null;
  pk: number;
}

export interface SchemaTableInfo {
  name: string;
  columns: SchemaColumnInfo[];
}

export interface SchemaInfo {
  userVersion: number;
  tables: SchemaTableInfo[];
}

/** A column of sealed values this version does not know, with how many cells hold one. */
export interface UnknownEncryptedColumn {
  table: string;
  stem: string;
  nonNullCells: number;
}

export interface DbInspectReport {
  schema: SchemaInfo;
  digest: string;
  row_counts: Record<string, number>;
  trashed_note_count: number;
  trashedOriginLinkCount: number;
  resScopeOrderCount: number;
  metaKeys: string[];
  unknownEncryptedColumns: UnknownEncryptedColumn[];
}

// ---- Virtual drive

/** A resource as the drive mounts it. */
export interface ResourceMeta {
  id: string;
  name: string;
  mimeType: string;
  size: number;
  folder: string | null;
  resShardNum?: number | null;
  createdAtMs?: Millis | null;
  updatedAtMs?: Millis | null;
}

export interface ResourceFolder {
  id: string;
  path: string;
  parent: string | null;
  name?: string | null;
}

export interface MountResult {
  drive_letter: string;
  file_count: number;
  folder_count: number;
  nested_resources_named: boolean;
  /** The folder the drive is mounted on. */
  mount_path?: string;
}

export interface NewFileInfo {
  seq: number;
  virtual_path: string;
  file_name: string;
  size: number;
  mime_type: string;
  resource_id: string;
  res_shard_num: number;
}

interface OldPlace {
  old_name?: string;
  old_folder?: string;
}

/** A queued change on the drive, tagged by `type`. */
export type RenameEvent = { seq: number } & (
  | ({ type: 'FileMoved'; resource_id: string; new_folder: string } & OldPlace)
  | ({ type: 'FileRenamed'; resource_id: string; new_name: string } & OldPlace)
  | { type: 'FolderRenamed'; old_path: string; new_path: string; new_name: string }
  | ({ type: 'FileDeleted'; resource_id: string; enc_path: string } & OldPlace)
  | { type: 'FileRecovered'; resource_id: string; correct_folder: string }
  | {
      type: 'FolderCreated';
      virtual_path: string;
      parent_path: string;
      display_name: string;
      ancestor_display_names: Record<string, string>;
    }
  | { type: 'FolderDeleted'; virtual_path: string }
  | ({ type: 'FileContentUpdated'; resource_id: string; new_size?: number } & OldPlace)
);

/** How many events the held-events file seals: its `counts` member. */
export interface HeldEventCounts {
  newFiles: number;
  renameEvents: number;
}

/** The part of the held-events file the back end writes: when it was sealed, the counts and the sealed events. */
export interface HeldEventsSeal {
  sealedAtMs: Millis;
  counts: HeldEventCounts;
  sealed: EncryptedBlob;
}

export interface DrainResult {
  new_files: NewFileInfo[];
  rename_events: RenameEvent[];
}

// ---- Event payloads

export interface ProgressPayload {
  completed: number;
  total: number;
}

export interface ChunkProgressPayload {
  chunks_done: number;
  grand_total_chunks: number;
}

export interface FolderScanProgressPayload {
  files_found: number;
}

export interface NotebookIdPayload {
  notebookId: string;
}

export interface FinalizeWaitingPayload {
  sessionId: string;
  elapsedMs: number;
  limitMs: number;
}

export interface ResourceEncryptErrorPayload {
  kind: 'rescued' | 'temp' | 'none';
  notebookRoot: string;
  /** Its plain text is a `ResourceEncryptErrorSealed`. */
  sealed: EncryptedBlob | null;
}

/** Where the content of a file that could not be stored encrypted was kept (no `path` with "none"). */
export interface ResourceEncryptErrorSealed {
  fileName: string;
  path: string | null;
}
