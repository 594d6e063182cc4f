// The keys of the back end's records, one list per type of ./records.ts, for the tests that
// read the back end's own output: each key marked 'required' or 'optional' as the type has
// it. The compiler holds each list to its type, so a key added to a type and not here (or the
// other way round) fails the type check, and a key the back end writes that a list lacks
// fails the tests.

import type * as R from './records';

export type FieldKind = 'required' | 'optional';

/** Every key of `T`, each with whether `T` lets it be left out. */
export type RecordFields<T> = { readonly [K in keyof T]-?: Record<never, never> extends Pick<T, K> ? 'optional' : 'required' };

export interface RecordShape {
  readonly fields: Readonly<Record<string, FieldKind>>;
  /** The records held in some keys (one record or a list of them). */
  readonly nested: Readonly<Record<string, Shape | (() => Shape)>>;
}

/** A record that is one of several, told apart by the text of its `tag` key. */
export interface TaggedShape {
  readonly tag: string;
  readonly variants: Readonly<Record<string, RecordShape>>;
}

export type Shape = RecordShape | TaggedShape;

const shape = <T>(fields: RecordFields<T>, nested: { [K in keyof T]?: Shape | (() => Shape) } = {}): RecordShape => ({
  fields,
  nested: nested as Readonly<Record<string, Shape | (() => Shape)>>,
});

const tagged = <T extends Record<Tag, string>, Tag extends keyof T & string>(
  tag: Tag,
  variants: { [V in T[Tag]]: RecordShape },
): TaggedShape => ({ tag, variants });

const NoteMeta = shape<R.NoteMeta>({
  id: 'required',
  title: 'required',
  tags: 'required',
  theme: 'required',
  is_pinned: 'required',
  folio_id: 'required',
  sort_order: 'required',
  thumbnail_src: 'required',
  created_at: 'required',
  updated_at: 'required',
  preview: 'required',
  member_folio_ids: 'required',
  line_spacing: 'required',
  is_liked: 'required',
  is_bookmarked: 'required',
  label_ids: 'required',
  facet_values: 'required',
  noteinfo_backfilled: 'required',
  thumbnail_resource_id: 'required',
  thumbnail_mime: 'required',
  encrypted_resources: 'required',
  encrypted_resource_folders: 'required',
  diary_pinned_at: 'required',
  scheduled_at: 'required',
  shard_num: 'required',
  trashed_at: 'required',
  thumbnail_explicit: 'required',
});
const ConflictNoteRow = shape<R.ConflictNoteRow>({
  id: 'required',
  title: 'required',
  updated_at: 'required',
  created_at: 'required',
  content: 'required',
  encrypted_resources: 'required',
  encrypted_resource_folders: 'required',
  member_folio_ids: 'required',
  facet_values: 'required',
  trashed_at: 'required',
  tags: 'required',
  theme: 'required',
  is_pinned: 'required',
  folio_id: 'required',
  sort_order: 'required',
  thumbnail_src: 'required',
  line_spacing: 'required',
  is_liked: 'required',
  is_bookmarked: 'required',
  label_ids: 'required',
  noteinfo_backfilled: 'required',
  thumbnail_resource_id: 'required',
  thumbnail_mime: 'required',
  diary_pinned_at: 'required',
  scheduled_at: 'required',
  shard_num: 'required',
  thumbnail_explicit: 'required',
});
const ConflictScanResult = shape<R.ConflictScanResult>({ rows: 'required', unknown_columns: 'required' }, { rows: ConflictNoteRow });
const Argon2Params = shape<R.Argon2Params>({ m_cost: 'required', t_cost: 'required', p_cost: 'required' });
const EncryptedBlob = shape<R.EncryptedBlob>({ nonce: 'required', ciphertext: 'required' });
const CreatedNotebookKey = shape<R.CreatedNotebookKey>(
  {
    salt: 'required',
    argon2_params: 'required',
    password_wrapped_key: 'required',
    recovery_wrapped_key: 'required',
    verify_blob: 'required',
    recovery_display_token: 'required',
  },
  { argon2_params: Argon2Params, password_wrapped_key: EncryptedBlob, recovery_wrapped_key: EncryptedBlob, verify_blob: EncryptedBlob },
);
const MountResult = shape<R.MountResult>({
  drive_letter: 'required',
  file_count: 'required',
  folder_count: 'required',
  nested_resources_named: 'required',
  mount_path: 'optional',
});
const NewFileInfo = shape<R.NewFileInfo>({
  seq: 'required',
  virtual_path: 'required',
  file_name: 'required',
  size: 'required',
  mime_type: 'required',
  resource_id: 'required',
  res_shard_num: 'required',
});
const RenameEvent = tagged<R.RenameEvent, 'type'>('type', {
  FileMoved: shape<Extract<R.RenameEvent, { type: 'FileMoved' }>>({
    seq: 'required',
    type: 'required',
    resource_id: 'required',
    new_folder: 'required',
    old_name: 'optional',
    old_folder: 'optional',
  }),
  FileRenamed: shape<Extract<R.RenameEvent, { type: 'FileRenamed' }>>({
    seq: 'required',
    type: 'required',
    resource_id: 'required',
    new_name: 'required',
    old_name: 'optional',
    old_folder: 'optional',
  }),
  FolderRenamed: shape<Extract<R.RenameEvent, { type: 'FolderRenamed' }>>({
    seq: 'required',
    type: 'required',
    old_path: 'required',
    new_path: 'required',
    new_name: 'required',
  }),
  FileDeleted: shape<Extract<R.RenameEvent, { type: 'FileDeleted' }>>({
    seq: 'required',
    type: 'required',
    resource_id: 'required',
    enc_path: 'required',
    old_name: 'optional',
    old_folder: 'optional',
  }),
  FileRecovered: shape<Extract<R.RenameEvent, { type: 'FileRecovered' }>>({
    seq: 'required',
    type: 'required',
    resource_id: 'required',
    correct_folder: 'required',
  }),
  FolderCreated: shape<Extract<R.RenameEvent, { type: 'FolderCreated' }>>({
    seq: 'required',
    type: 'required',
    virtual_path: 'required',
    parent_path: 'required',
    display_name: 'required',
    ancestor_display_names: 'required',
  }),
  FolderDeleted: shape<Extract<R.RenameEvent, { type: 'FolderDeleted' }>>({ seq: 'required', type: 'required', virtual_path: 'required' }),
  FileContentUpdated: shape<Extract<R.RenameEvent, { type: 'FileContentUpdated' }>>({
    seq: 'required',
    type: 'required',
    resource_id: 'required',
    old_name: 'optional',
    old_folder: 'optional',
    new_size: 'optional',
  }),
});
const DrainResult = shape<R.DrainResult>(
  { new_files: 'required', rename_events: 'required' },
  { new_files: NewFileInfo, rename_events: RenameEvent },
);
const HeldEventCounts = shape<R.HeldEventCounts>({ newFiles: 'required', renameEvents: 'required' });
const FolioRow = shape<R.FolioRow>({
  id: 'required',
  notebook_id: 'required',
  name: 'required',
  parent_id: 'required',
  emoji: 'required',
  color: 'required',
  pinned_note_ids: 'required',
  encrypted_name_nonce: 'required',
  encrypted_name_ciphertext: 'required',
  encrypted_emoji_nonce: 'required',
  encrypted_emoji_ciphertext: 'required',
  sort_order: 'required',
  created_at: 'required',
  updated_at: 'required',
  view_mode: 'required',
  sort_mode: 'required',
  trashed_at: 'required',
});
const FacetDefinitionRow = shape<R.FacetDefinitionRow>({
  id: 'required',
  notebook_id: 'required',
  name: 'required',
  options: 'required',
  sort_order: 'required',
  created_at: 'required',
  updated_at: 'required',
});
const NoteLinkRow = shape<R.NoteLinkRow>({ source_id: 'required', target_id: 'required' });
const BacklinkRow = shape<R.BacklinkRow>({ id: 'required', title: 'required', preview: 'required' });
const CustomOrderRank = shape<R.CustomOrderRank>({ note_id: 'required', sort_order: 'required' });
const DiaryCalendarMetaRow = shape<R.DiaryCalendarMetaRow>({
  id: 'required',
  created_at: 'required',
  scheduled_at: 'required',
  preview: 'required',
  member_folio_ids: 'required',
  label_ids: 'required',
  diary_pinned_at: 'required',
  thumbnail_src: 'required',
  thumbnail_resource_id: 'required',
  updated_at: 'required',
});
const DiaryCalendarMetaSinceRow = shape<R.DiaryCalendarMetaSinceRow>({
  id: 'required',
  created_at: 'required',
  scheduled_at: 'required',
  preview: 'required',
  member_folio_ids: 'required',
  label_ids: 'required',
  diary_pinned_at: 'required',
  thumbnail_src: 'required',
  thumbnail_resource_id: 'required',
  updated_at: 'required',
  trashed_at: 'required',
});
const IndexFileReadResult = shape<R.IndexFileReadResult>({
  content: 'required',
  bakContent: 'required',
  tag: 'required',
  bakState: 'required',
});
const VaultPrefsReadResult = shape<R.VaultPrefsReadResult>({ exists: 'required', bytes: 'required', tag: 'required' });
const ExcludedNoteRow = shape<R.ExcludedNoteRow>({
  note_id: 'required',
  note_path: 'required',
  kind: 'required',
  message: 'required',
  detected_at: 'required',
});
const LiveSnapshot = shape<R.LiveSnapshot>({ live_ids: 'required', trashed_ids: 'required', live_count: 'required' });
const HeaderVersionEntry = shape<R.HeaderVersionEntry>({
  folder: 'required',
  userVersion: 'required',
  future: 'required',
  name: 'required',
});
const RecoveryBodyProbe = shape<R.RecoveryBodyProbe>({ kind: 'required', pages: 'required', reason: 'required' });
const SnapshotCreateResult = shape<R.SnapshotCreateResult>({ fileName: 'required', mode: 'required' });
const SaveIfBaseResult = shape<R.SaveIfBaseResult>({
  status: 'required',
  updated_at: 'optional',
  content_sha256: 'optional',
  unchanged: 'required',
  db_updated_at: 'optional',
  db_content: 'optional',
  db_tags: 'optional',
});
const ContentAndCacheUpdateResult = shape<R.ContentAndCacheUpdateResult>({
  result: 'required',
  updatedAt: 'required',
  cacheFutureMtime: 'required',
  cacheRemoved: 'required',
});
const BulkInsertError = shape<R.BulkInsertError>({ path: 'required', kind: 'required', message: 'required' });
const BulkInsertEncryptedResult = shape<R.BulkInsertEncryptedResult>(
  { inserted: 'required', errors: 'required' },
  { errors: BulkInsertError },
);
const DecryptedBytes = shape<R.DecryptedBytes>({ bytes_base64: 'required', mime_type: 'required' });
const OpLogEntry = shape<R.OpLogEntry>({ detail: 'required', op: 'required', ts: 'required', debug: 'optional' });
const OpLogFile = shape<R.OpLogFile>({ entries: 'required' }, { entries: OpLogEntry });
const PreserveSessionBeginResult = shape<R.PreserveSessionBeginResult>({
  sessionId: 'required',
  leaseToken: 'required',
  createdAtUtcMs: 'required',
  holdRequested: 'required',
});
const StagingMarkResult = shape<R.StagingMarkResult>({ mark: 'required' });
const StagingVerifyFailure = shape<R.StagingVerifyFailure>({ relPath: 'required', kind: 'required' });
const StagingDecryptVerifyStats = shape<R.StagingDecryptVerifyStats>(
  {
    filesTotal: 'required',
    fullVerified: 'required',
    partialVerified: 'required',
    skipped: 'required',
    bytesRead: 'required',
    fullMs: 'required',
    partialMs: 'required',
    elapsedMs: 'required',
    failureCount: 'required',
    failures: 'required',
  },
  { failures: StagingVerifyFailure },
);
const PreserveFinalizeResult = shape<R.PreserveFinalizeResult>({ finalPath: 'required', outcome: 'required', attempts: 'required' });
const PreserveHoldStatus = shape<R.PreserveHoldStatus>({
  sessionId: 'required',
  notebookPath: 'required',
  pending: 'required',
  allAcked: 'required',
});
const CloneBeginResult = shape<R.CloneBeginResult>({ sessionId: 'required', sourceDigest: 'required', sourceUserVersion: 'required' });
const CloneApplyResult = shape<R.CloneApplyResult>({ applied: 'required', rowsAffected: 'required', skipped: 'required' });
const SchemaColumnInfo = shape<R.SchemaColumnInfo>({
  name: 'required',
  type: 'required',
  notNull: 'required',
  defaultValue: 'required',
  pk: 'required',
});
const SchemaTableInfo = shape<R.SchemaTableInfo>({ name: 'required', columns: 'required' }, { columns: SchemaColumnInfo });
const SchemaInfo = shape<R.SchemaInfo>({ userVersion: 'required', tables: 'required' }, { tables: SchemaTableInfo });
const UnknownEncryptedColumn = shape<R.UnknownEncryptedColumn>({ table: 'required', stem: 'required', nonNullCells: 'required' });
const DbInspectReport = shape<R.DbInspectReport>(
  {
    schema: 'required',
    digest: 'required',
    row_counts: 'required',
    trashed_note_count: 'required',
    trashedOriginLinkCount: 'required',
    resScopeOrderCount: 'required',
    metaKeys: 'required',
    unknownEncryptedColumns: 'required',
  },
  { schema: SchemaInfo, unknownEncryptedColumns: UnknownEncryptedColumn },
);
const HeartbeatFile = shape<R.HeartbeatFile>({
  v: 'required',
  sessionId: 'required',
  createdAtUtcMs: 'required',
  lastBeatUtcMs: 'required',
  seq: 'required',
  phase: 'optional',
  deviceInstallId: 'optional',
  direction: 'optional',
  sourceFingerprint: 'optional',
});
const ResourceScanEntry: RecordShape = shape<R.ResourceScanEntry>(
  { kind: 'required', id: 'required', name: 'required', path: 'required', type: 'optional', size: 'optional', children: 'optional' },
  { children: () => ResourceScanEntry },
);
const ScanResourcesResult = shape<R.ScanResourcesResult>(
  { entries: 'required', truncated: 'required', failedPaths: 'required' },
  { entries: ResourceScanEntry },
);
const DataDirFileEntry = shape<R.DataDirFileEntry>({ path: 'required', size: 'required' });
const ScanDataDirDeepResult = shape<R.ScanDataDirDeepResult>(
  { files: 'required', truncated: 'required', failedPaths: 'required' },
  { files: DataDirFileEntry },
);
const FolderStructureEntry = shape<R.FolderStructureEntry>({ absolute_path: 'required', relative_path: 'required', is_dir: 'required' });
const RescueNoteWriteResult = shape<R.RescueNoteWriteResult>({ path: 'required', stem: 'required' });
const NoteCacheReadResult = shape<R.NoteCacheReadResult>({ cache_path: 'required', content: 'required', error: 'required' });
const PlainNoteReadResult = shape<R.PlainNoteReadResult>({ note_path: 'required', content: 'required', error: 'required' });
const EncryptedNoteReadResult = shape<R.EncryptedNoteReadResult>({ note_path: 'required', plaintext: 'required', error: 'required' });
const MirrorDecryptResult = shape<R.MirrorDecryptResult>({ status: 'required', plaintext: 'required' });
const ProgressPayload = shape<R.ProgressPayload>({ completed: 'required', total: 'required' });
const ChunkProgressPayload = shape<R.ChunkProgressPayload>({ chunks_done: 'required', grand_total_chunks: 'required' });
const FolderScanProgressPayload = shape<R.FolderScanProgressPayload>({ files_found: 'required' });
const FinalizeWaitingPayload = shape<R.FinalizeWaitingPayload>({ sessionId: 'required', elapsedMs: 'required', limitMs: 'required' });
const NotebookIdPayload = shape<R.NotebookIdPayload>({ notebookId: 'required' });
const ResourceEncryptErrorPayload = shape<R.ResourceEncryptErrorPayload>(
  { kind: 'required', notebookRoot: 'required', sealed: 'required' },
  { sealed: EncryptedBlob },
);
const ResourceEncryptErrorSealed = shape<R.ResourceEncryptErrorSealed>({ fileName: 'required', path: 'required' });
const HeldEventsSeal = shape<R.HeldEventsSeal>(
  { sealedAtMs: 'required', counts: 'required', sealed: 'required' },
  { counts: HeldEventCounts, sealed: EncryptedBlob },
);
const ResourceV2Header = tagged<R.ResourceV2Header, 'kind'>('kind', {
  v2v3: shape<Extract<R.ResourceV2Header, { kind: 'v2v3' }>>({ kind: 'required', name: 'required', mime: 'required', size: 'required' }),
  legacy: shape<Extract<R.ResourceV2Header, { kind: 'legacy' }>>({ kind: 'required' }),
  invalid: shape<Extract<R.ResourceV2Header, { kind: 'invalid' }>>({ kind: 'required' }),
});

export const recordShapes = {
  Argon2Params,
  BacklinkRow,
  BulkInsertEncryptedResult,
  BulkInsertError,
  ChunkProgressPayload,
  CloneApplyResult,
  CloneBeginResult,
  ConflictNoteRow,
  ConflictScanResult,
  ContentAndCacheUpdateResult,
  CreatedNotebookKey,
  CustomOrderRank,
  DataDirFileEntry,
  DbInspectReport,
  DecryptedBytes,
  DiaryCalendarMetaRow,
  DiaryCalendarMetaSinceRow,
  DrainResult,
  EncryptedBlob,
  EncryptedNoteReadResult,
  ExcludedNoteRow,
  FacetDefinitionRow,
  FinalizeWaitingPayload,
  FolderScanProgressPayload,
  FolderStructureEntry,
  FolioRow,
  HeaderVersionEntry,
  HeartbeatFile,
  HeldEventCounts,
  HeldEventsSeal,
  IndexFileReadResult,
  LiveSnapshot,
  MirrorDecryptResult,
  MountResult,
  NewFileInfo,
  NoteCacheReadResult,
  NoteLinkRow,
  NoteMeta,
  NotebookIdPayload,
  OpLogEntry,
  OpLogFile,
  PlainNoteReadResult,
  PreserveFinalizeResult,
  PreserveHoldStatus,
  PreserveSessionBeginResult,
  ProgressPayload,
  RecoveryBodyProbe,
  RenameEvent,
  RescueNoteWriteResult,
  ResourceEncryptErrorPayload,
  ResourceEncryptErrorSealed,
  ResourceScanEntry,
  ResourceV2Header,
  SaveIfBaseResult,
  ScanDataDirDeepResult,
  ScanResourcesResult,
  SchemaColumnInfo,
  SchemaInfo,
  SchemaTableInfo,
  SnapshotCreateResult,
  StagingDecryptVerifyStats,
  StagingMarkResult,
  StagingVerifyFailure,
  UnknownEncryptedColumn,
  VaultPrefsReadResult,
} as const;
