// Each back-end command's argument object and result, by command name: the one table the
// typed call and every wrapper read. Keys marked `?` may be left out; `| null` values are
// sent as null when absent. Results are what the back end encodes (see records.ts).

import type * as R from './records';

type NoArgs = Record<string, never>;
type Path = { notebookPath: string };
type Note = Path & { noteId: string };
type IndexWrite = Path & { content: string; expectedTag: string; rotateBak: boolean };
type Session = { sessionId: string };
type Candidates = {
  notebookId: string;
  verifyBlob: R.EncryptedBlob;
  /** Wraps that may be registered. */
  accept: R.EncryptedBlob[];
  /** Wraps only tested, never registered. */
  checkOnly: R.EncryptedBlob[];
  lineageRecheck?: R.KeyWrapLineageRecheck | null;
};
type PasswordHead = { notebookId: string; password: string; saltHex: string; argon2Params: R.Argon2Params };
type Entry<A, Res> = { args: A; result: Res };

export interface Commands {
  // Shell, scope and theme
  grant_asset_scope: Entry<{ path: string }, null>;
  grant_fs_scope: Entry<{ path: string }, null>;
  open_path_in_explorer: Entry<{ path: string }, null>;
  set_main_window_drag_drop: Entry<{ enabled: boolean }, null>;
  set_window_theme: Entry<{ theme: string }, null>;
  suppress_browser_accelerator_keys: Entry<NoArgs, null>;
  suppress_clipboard_read_prompt: Entry<NoArgs, null>;

  // Keys
  attach_window_to_notebook_key: Entry<{ notebookId: string }, null>;
  change_notebook_password: Entry<
    {
      oldPassword: string;
      newPassword: string;
      saltHex: string;
      argon2Params: R.Argon2Params;
      passwordWrappedKey: R.EncryptedBlob;
      verifyBlob: R.EncryptedBlob;
    },
    R.ChangedPasswordWrap
  >;
  /** The index of the first candidate that opens to the registered key, or null. */
  check_password_key_wrap_candidates: Entry<PasswordHead & { candidates: R.EncryptedBlob[] }, number | null>;
  clear_master_key: Entry<{ notebookId?: string | null }, null>;
  create_and_register_notebook_key: Entry<{ notebookId: string; password: string }, R.CreatedNotebookKey>;
  /** True when a display of this window was discarded. */
  discard_pending_recovery_display: Entry<{ token: string }, boolean>;
  /** The encoded hash, stored as is and handed back as `storedHash`. */
  hash_pin_argon2: Entry<{ pin: string }, string>;
  key_wrap_lineage_mac: Entry<{ notebookId: string; info: unknown; field: 'password' | 'recovery' }, string | null>;
  list_pending_recovery_displays: Entry<NoArgs, R.PendingRecoveryEntry[]>;
  notebook_key_holders: Entry<NoArgs, R.NotebookKeyHolders[]>;
  /** True when a recorded mismatch was consumed and the key revoked. */
  notes_db_revoke_key_after_mismatch: Entry<Path & { notebookId: string }, boolean>;
  regenerate_recovery_key_by_notebook: Entry<PasswordHead & { passwordWrappedKey: R.EncryptedBlob }, R.RegeneratedRecoveryKey>;
  /** The recovery key's display text, once. */
  take_pending_recovery_key: Entry<{ token: string; notebookId: string }, string>;
  unlock_with_password_and_register: Entry<PasswordHead & { passwordWrappedKey: R.EncryptedBlob; verifyBlob: R.EncryptedBlob }, null>;
  unlock_with_password_candidates_and_register: Entry<PasswordHead & Candidates, R.CandidateUnlockResult>;
  unlock_with_password_superseded_check_and_register: Entry<
    PasswordHead & Candidates & { newest: R.KeyWrapNewestCheck },
    R.SupersededCheckResult
  >;
  unlock_with_recovery_key_and_register: Entry<
    { notebookId: string; recoveryKeyDisplay: string; recoveryWrappedKey: R.EncryptedBlob; verifyBlob: R.EncryptedBlob },
    null
  >;
  unlock_with_recovery_key_candidates_and_register: Entry<Candidates & { recoveryKeyDisplay: string }, R.CandidateUnlockResult>;
  unlock_with_recovery_key_superseded_check_and_register: Entry<
    Candidates & { recoveryKeyDisplay: string; newest: R.KeyWrapNewestCheck; allowSuperseded: boolean },
    R.SupersededCheckResult
  >;
  unregister_notebook_key: Entry<{ notebookId: string }, null>;
  verify_key_wrap_lineage_mac: Entry<{ notebookId: string; info: unknown; field: 'password' | 'recovery' }, R.LineageVerdict>;
  verify_pin_argon2: Entry<{ pin: string; storedHash: string }, boolean>;

  // Note queries
  notes_db_count_in_shard: Entry<Path & { shardNum: number }, number>;
  notes_db_count_notes: Entry<Path & { notebookId?: string }, number>;
  notes_db_count_null_encrypted_resources: Entry<Path, number>;
  notes_db_find_notes_with_any_folio_id: Entry<Path & { folioIds: string[] }, R.NoteFolioMembershipRow[]>;
  notes_db_load_all_contents: Entry<Path, R.NoteContentRow[]>;
  notes_db_load_all_meta: Entry<
    Path & { limit: number | null; offset: number | null; deriveThumbnails: boolean; orderBy: 'created' | null; ids: string[] | null },
    R.NoteMeta[]
  >;
  notes_db_load_note_content: Entry<Note, string | null>;
  notes_db_load_note_content_rev: Entry<Note, R.NoteContentRev | null>;
  notes_db_load_note_meta: Entry<Note, R.NoteMeta | null>;
  /** The stored tags (JSON array text). */
  notes_db_load_note_tags: Entry<Note, string | null>;
  notes_db_load_note_updated_at: Entry<Note, R.Millis | null>;
  notes_db_load_null_thumbnail_contents: Entry<Path, R.NoteContentShardRow[]>;
  notes_db_load_trashed_meta: Entry<Path, R.NoteMeta[]>;
  notes_db_load_trashed_note_ids: Entry<Path, string[]>;
  /** `keyword` is a LIKE pattern as given (escape "\"); the caller adds the "%". */
  notes_db_search_note_ids: Entry<Path & { keyword: string }, string[]>;

  // Note writes
  notes_db_apply_meta_fields: Entry<Path & { updates: R.MetaFieldApply[] }, null>;
  notes_db_apply_noteinfo_meta: Entry<Path & { updates: R.NoteinfoMetaUpdate[] }, null>;
  notes_db_backfill_empty_previews: Entry<Path, R.NotePreviewRow[]>;
  notes_db_bulk_insert: Entry<Path & { rows: R.NoteRow[]; recoveryToken?: string | null }, null>;
  notes_db_bulk_insert_encrypted_notes: Entry<Path & { noteFilePaths: string[]; notebookId: string }, R.BulkInsertEncryptedResult>;
  notes_db_bulk_update_noteinfo_backfilled: Entry<Path & { noteIds: string[]; value: number }, null>;
  notes_db_delete_note: Entry<Note, null>;
  /** True when the note was trashed and is now deleted. */
  notes_db_delete_trashed_note: Entry<Note, boolean>;
  /** The number of rows changed. */
  notes_db_fill_empty_encrypted_resource_columns: Entry<
    Note & { encryptedResources: string | null; encryptedResourceFolders: string | null },
    number
  >;
  notes_db_save_note_if_base: Entry<Path & { row: R.NoteRow; expect: R.NoteBaseExpect; rootCheck?: boolean }, R.SaveIfBaseResult>;
  /** One answer per save, in order; every row lands in one transaction. */
  notes_db_save_notes_if_base: Entry<Path & { saves: R.NoteSaveIfBase[] }, R.SaveIfBaseResult[]>;
  /** A null `trashedAt` restores; a null `shardNum` keeps the shard. */
  notes_db_set_note_trashed: Entry<Note & { trashedAt: R.Millis | null; shardNum: number | null }, null>;
  notes_db_update_content_and_cache_if_unchanged: Entry<
    Note & {
      content: string;
      expectedUpdatedAt: R.Millis;
      thumbnailSrc: string | null;
      thumbnailResourceId: string | null;
      cachePath: string;
      cacheText: string;
    },
    R.ContentAndCacheUpdateResult
  >;
  notes_db_update_content_if_unchanged: Entry<
    Note & {
      content: string;
      updatedAt: R.Millis;
      expectedUpdatedAt: R.Millis;
      thumbnailSrc: string | null;
      thumbnailResourceId: string | null;
    },
    'written' | 'skipped'
  >;
  notes_db_update_created_at: Entry<Note & { createdAtMs: R.Millis }, null>;
  notes_db_update_encrypted_resources: Entry<Note & { encryptedResources: string | null; encryptedResourceFolders: string | null }, null>;
  /** The number of rows changed. */
  notes_db_update_noteinfo_field: Entry<Note & { field: string; valueText: string | null; valueBool: boolean | null }, number>;
  notes_db_update_preview: Entry<Note & { preview: string }, null>;
  /** Null keeps a column; the clear flags empty the source, or the resource id and type. */
  notes_db_update_thumbnail: Entry<
    Note & {
      thumbnailSrc: string | null;
      thumbnailResourceId: string | null;
      thumbnailMime: string | null;
      clearThumbSrc: boolean | null;
      clearThumbResource: boolean | null;
      thumbnailExplicit: 1 | 0 | null;
    },
    null
  >;
  /** The previous `updated_at`, or null when there is no such note. */
  notes_db_update_updated_at: Entry<Note & { updatedAtMs: R.Millis }, R.Millis | null>;
  notes_db_upsert_note: Entry<Path & { row: R.NoteRow }, null>;
  /** True when inserted. */
  notes_db_upsert_note_if_absent: Entry<Path & { row: R.NoteRow }, boolean>;

  // Folios, facets and custom order
  notes_db_delete_custom_order_entry: Entry<Note, null>;
  notes_db_delete_custom_order_scope: Entry<Path & { scope: string }, null>;
  notes_db_delete_facet_definitions: Entry<Path & { ids: string[] }, null>;
  notes_db_delete_folios: Entry<Path & { ids: string[] }, null>;
  notes_db_list_custom_order_scopes: Entry<Path & { prefix: string }, string[]>;
  notes_db_load_custom_order: Entry<Path & { scope: string }, string[]>;
  /** Only "bl:" scopes. */
  notes_db_load_custom_order_ranks: Entry<Path & { scope: string }, R.CustomOrderRank[]>;
  notes_db_load_facet_definitions: Entry<Path, R.FacetDefinitionRow[]>;
  notes_db_load_folios: Entry<Path, R.FolioRow[]>;
  /** The deleted ids. */
  notes_db_purge_trashed_folio: Entry<Path & { rootId: string }, string[]>;
  /** The ids whose order changed. */
  notes_db_reorder_folios: Entry<Path & { orderedIds: string[] }, string[]>;
  notes_db_save_custom_order: Entry<Path & { scope: string; noteIds: string[] }, null>;
  /** The number of rows changed; a null `trashedAt` restores. */
  notes_db_set_folio_trashed_at: Entry<Path & { id: string; trashedAt: R.Millis | null }, number>;
  notes_db_update_folio_pinned: Entry<Path & { folioId: string; pinnedNoteIdsJson: string | null; bumpUpdatedAt?: boolean }, null>;
  notes_db_update_folio_value_columns: Entry<Path & { folioId: string; updates: R.FolioColumnUpdate[] }, number>;
  notes_db_update_folio_values: Entry<
    Path & {
      folioId: string;
      name: string;
      parentId: string | null;
      emoji: string | null;
      color: string | null;
      sortOrder: number;
      encryptedNameNonce: string | null;
      encryptedNameCiphertext: string | null;
      encryptedEmojiNonce: string | null;
      encryptedEmojiCiphertext: string | null;
      updatedAt: string;
      trashedAt: R.Millis | null;
    },
    number
  >;
  /** A null `folioId` sets the notebook's own defaults; a null mode keeps it. */
  notes_db_update_folio_view_settings: Entry<Path & { folioId: string | null; viewMode: string | null; sortMode: string | null }, null>;
  notes_db_upsert_facet_definition: Entry<Path & { row: R.FacetDefinitionRow }, null>;
  notes_db_upsert_folio: Entry<Path & { row: R.FolioRowInput }, null>;
  notes_db_upsert_folio_preserving_trash_state: Entry<Path & { row: R.FolioRowInput }, null>;

  // Diary and note links
  notes_db_export_note_links: Entry<Path, R.NoteLinkRow[]>;
  notes_db_get_backlinks: Entry<Path & { targetId: string }, R.BacklinkRow[]>;
  notes_db_import_note_links: Entry<Path & { rows: R.NoteLinkRow[] }, null>;
  notes_db_load_diary_calendar_meta: Entry<Path, R.DiaryCalendarMetaRow[]>;
  notes_db_load_diary_calendar_meta_since: Entry<Path & { sinceTs: R.Millis }, R.DiaryCalendarMetaSinceRow[]>;
  /** `targetDate` is "YYYY-MM-DD"; the range is inclusive. */
  notes_db_load_diary_day_ids: Entry<Path & { targetDate: string; dayStartMs: R.Millis; dayEndMs: R.Millis }, string[]>;
  notes_db_upsert_note_links: Entry<Path & { sourceId: string; targetIds: string[] }, null>;

  // Resources, thumbnails and the note cache
  batch_read_encrypted_notes: Entry<{ notePaths: string[]; notebookId?: string | null }, R.EncryptedNoteReadResult[]>;
  batch_read_note_cache: Entry<{ cachePaths: string[]; notebookId: string | null }, R.NoteCacheReadResult[]>;
  batch_read_plain_notes: Entry<{ notePaths: string[] }, R.PlainNoteReadResult[]>;
  cancel_thumbnail_generation: Entry<NoArgs, null>;
  decrypt_mirror_data: Entry<{ blob: R.EncryptedBlob; notebookId: string }, R.MirrorDecryptResult>;
  decrypt_note_data: Entry<{ blob: R.EncryptedBlob; notebookId: string; purpose?: 'winfsp-held-events' }, string>;
  decrypt_resource_to_file: Entry<{ resourcePath: string; notebookId?: string | null; outputPath: string }, null>;
  decrypt_resource_v2: Entry<{ resourcePath: string; notebookId?: string | null }, R.DecryptedBytes>;
  encrypt_file_to_v2: Entry<{ sourcePath: string; destPath: string; mimeType: string; originalName: string; notebookId: string }, null>;
  /** Without `notebookId` the calling context's key is used. */
  encrypt_note_data: Entry<{ plaintext: string; notebookId?: string }, R.EncryptedBlob>;
  encrypt_resource_to_v2: Entry<
    { destPath: string; bytesBase64: string; mimeType: string; originalName: string; notebookId: string },
    null
  >;
  /** The thumbnail's JPEG size in bytes. */
  generate_encrypted_thumbnail: Entry<{ sourcePath: string; destPath: string; maxSize: number; notebookId?: string | null }, number>;
  /** Fails with "CANCELLED" while cancelled. */
  generate_encrypted_thumbnail_from_encrypted: Entry<
    { encSourcePath: string; destPath: string; maxSize: number; notebookId: string },
    null
  >;
  generate_plain_thumbnail: Entry<{ sourcePath: string; destPath: string; maxSize: number; notebookRoot: string }, null>;
  load_resource_vcache: Entry<{ vcacheDir: string; resourcePath: string; notebookId: string }, R.DecryptedBytes | null>;
  note_cache_write: Entry<{ path: string; text: string; createOnly: boolean }, 'created' | 'exists' | 'written'>;
  open_image_in_default_viewer: Entry<
    { mode: 'plain' | 'encrypted'; path: string; notebookId: string | null; outputName: string | null },
    null
  >;
  open_resource_in_default_app: Entry<{ mode: 'plain' | 'encrypted'; notebookId: string; path: string; outputName?: string | null }, null>;
  /** [port, token] of the loopback drag-out server. */
  prepare_drag_http: Entry<{ base64Data: string; mimeType: string; filename: string }, [number, string]>;
  read_resource_v2_header: Entry<{ resourcePath: string; notebookId?: string | null }, R.ResourceV2Header>;
  reset_thumbnail_cancel: Entry<NoArgs, null>;
  save_resource_vcache: Entry<{ vcacheDir: string; resourcePath: string; bytesBase64: string; mimeType: string; notebookId: string }, null>;
  sweep_orphan_vcache: Entry<{ vcacheDir: string; validBinFilenames: string[] }, null>;
  /** "Present", "CloudPlaceholder", or another text meaning absent. */
  verify_resource_body_absent: Entry<{ dataDirPath: string; fileName: string }, string>;

  // Notebook folders and the file system
  check_path_type: Entry<{ path: string }, { is_dir: boolean }>;
  cleanup_all_temp: Entry<NoArgs, null>;
  create_dirs: Entry<{ base: string; dirs: string[] }, null>;
  delete_resource_folder: Entry<{ noteFolderPath: string; folderDiskName: string; parentDiskName?: string | null }, null>;
  /** Milliseconds as decimal digits (a text, so that no precision is lost). */
  get_folder_mtime: Entry<{ path: string }, string>;
  get_folder_size: Entry<{ path: string }, number>;
  get_free_disk_space: Entry<{ path: string }, number>;
  /** False when the file already existed. */
  history_write_with_time: Entry<{ path: string; text: string; mtimeMs: R.Millis }, boolean>;
  mark_dir_not_content_indexed: Entry<{ vaultPath: string }, null>;
  mark_notes_db_written: Entry<NoArgs, null>;
  mark_path_dropbox_ignored: Entry<{ path: string }, null>;
  notebookinfo_create_new: Entry<{ vaultPath: string; folderName: string; text: string }, R.NotebookInfoCreateOutcome>;
  read_optional_text_file: Entry<{ path: string }, string | null>;
  register_notebook_root: Entry<{ notebookId: string; rootPath: string }, null>;
  /** How many note bodies were moved into place. */
  repair_plaintext_note_structure: Entry<Path, number>;
  rescue_note_write: Entry<{ stem: string; isEncrypted: boolean; body: string; metaJson: string }, R.RescueNoteWriteResult>;
  resolve_folder_with_structure: Entry<{ folderPath: string }, R.FolderStructureEntry[]>;
  reveal_in_notebook: Entry<{ notebookId: string; relPath: string }, null>;
  scan_data_dir_deep: Entry<{ dataDirPath: string; notebookPath: string }, R.ScanDataDirDeepResult>;
  scan_resources_deep: Entry<{ noteFolderPath: string }, R.ScanResourcesResult>;
  scan_resources_shallow: Entry<{ noteFolderPath: string }, R.ScanResourcesResult>;
  set_hidden_attribute: Entry<{ path: string }, null>;
  /** The new spool file's path. */
  spool_create_diary_stage: Entry<{ notebookId?: string | null; fileName: string }, string>;
  spool_discard: Entry<{ path: string }, null>;
  unregister_notebook_root: Entry<{ notebookId: string }, null>;
  unwatch_notebook_dir: Entry<NoArgs, null>;
  watch_notebook_dir: Entry<{ notebookId: string; dirPath: string }, null>;

  // Index, preference and operation-log files
  meta_index_read: Entry<Path, R.IndexFileReadResult>;
  /** The new tag. */
  meta_index_write_cas: Entry<IndexWrite, string>;
  oplog_append: Entry<{ entry: R.OpLogEntry }, null>;
  oplog_clear: Entry<NoArgs, null>;
  oplog_get_enabled: Entry<NoArgs, boolean>;
  oplog_get_entries: Entry<NoArgs, R.OpLogEntry[]>;
  oplog_set_enabled: Entry<{ enabled: boolean }, null>;
  order_index_read: Entry<Path, R.IndexFileReadResult>;
  order_index_write_cas: Entry<IndexWrite, string>;
  pin_index_read: Entry<Path, R.IndexFileReadResult>;
  pin_index_write_cas: Entry<IndexWrite, string>;
  /** The tag of the new file. */
  vault_prefs_create_new: Entry<{ vaultPath: string; content: string }, string>;
  vault_prefs_read: Entry<{ vaultPath: string }, R.VaultPrefsReadResult>;
  vault_prefs_write_cas: Entry<{ vaultPath: string; content: string; expectedTag: string }, string>;

  // Database lifecycle, recovery and snapshots
  notes_db_adopt_conflict_content_if_base: Entry<
    Note & {
      title: string;
      content: string;
      updatedAt: R.Millis;
      encryptedResources: string | null;
      encryptedResourceFolders: string | null;
      expect: R.NoteBaseExpect;
    },
    string
  >;
  /** The recovery session's token. */
  notes_db_begin_recovery: Entry<Path, string>;
  /** True once the migration is complete. */
  notes_db_check_migration_status: Entry<Path, boolean>;
  notes_db_checkpoint: Entry<Path, null>;
  notes_db_close: Entry<Path & { idle?: boolean }, null>;
  notes_db_close_and_rename: Entry<Path & { destPath: string }, null>;
  notes_db_delete_excluded_note: Entry<Note, null>;
  notes_db_end_recovery: Entry<Path & { token: string }, null>;
  notes_db_exists: Entry<Path, boolean>;
  notes_db_get_meta_value: Entry<Path & { key: string }, string | null>;
  /** True when the check passed; a null `snapshotFilename` checks notes.db itself. */
  notes_db_integrity_check: Entry<Path & { snapshotFilename: string | null; notebookId: string | null }, boolean>;
  notes_db_load_excluded_notes: Entry<Path, R.ExcludedNoteRow[]>;
  notes_db_mark_migration_complete: Entry<Path, null>;
  /** Null for a supported schema; a newer schema's version when opened read-only. */
  notes_db_open: Entry<Path & { notebookId?: string; recoveryToken?: string; allowCreate?: true }, number | null>;
  notes_db_peek_header_versions: Entry<{ vaultPath: string }, R.HeaderVersionEntry[]>;
  notes_db_probe_recovery_body: Entry<
    Path & { recoveryToken: string; targetName: string; notebookId: string | null; encrypted: boolean; allowKeyCheckOverride: boolean },
    R.RecoveryBodyProbe
  >;
  /** The quarantined copy's file name. */
  notes_db_quarantine_malformed: Entry<Path & { recoveryToken: string | null }, string>;
  notes_db_read_live_snapshot: Entry<Path, R.LiveSnapshot>;
  notes_db_restore_snapshot_file: Entry<Path & { snapshotFilename: string; recoveryToken: string }, null>;
  notes_db_scan_conflict: Entry<Path & { conflictFilename: string; notebookId: string | null }, R.ConflictScanResult>;
  notes_db_set_meta_value: Entry<Path & { key: string; value: string }, null>;
  notes_db_snapshot_create: Entry<Path, R.SnapshotCreateResult>;
  notes_db_upsert_excluded_notes: Entry<Path & { records: R.ExcludedNoteRow[] }, null>;
  /** True when the number of live notes is `expectedCount`. */
  notes_db_validate: Entry<Path & { expectedCount: number }, boolean>;

  // Batch jobs and resource migrations
  batch_copy_files: Entry<{ jobs: R.CopyJob[] }, null>;
  batch_encrypt_files: Entry<{ jobs: R.FileEncryptJob[]; notebookId: string; preserveSessionId?: string }, null>;
  batch_migrate_resources_to_v4: Entry<{ noteFolderPaths: string[]; notebookId: string }, null>;
  batch_rekey_files: Entry<{ jobs: R.FileRekeyJob[]; preserveSessionId: string }, null>;
  cancel_batch_encrypt: Entry<NoArgs, null>;
  flatten_encrypted_resources_for_note: Entry<{ noteFolderPath: string; fileExt: string }, null>;
  migrate_phase3_batch: Entry<{ items: R.Phase3Item[]; notebookId: string; preserveSessionId?: string }, null>;
  /** [resource id, shard number] of each resource placed. */
  migrate_resources_to_res_shard: Entry<
    { noteFolderPath: string; fileExt: string; resShardCap: number; notebookRoot: string },
    [string, number][]
  >;
  migration_in_flight_add: Entry<{ path: string }, null>;
  migration_in_flight_has: Entry<{ path: string }, boolean>;
  migration_in_flight_remove: Entry<{ path: string }, null>;
  res_shard_migration_needed: Entry<{ noteFolderPath: string }, boolean>;
  shard_encrypted_resources_for_note: Entry<{ noteFolderPath: string; fileExt: string }, null>;

  // Preservation sessions
  notebookinfo_write_preserved: Entry<
    { stagingPath: string; sourceNotebookPath: string; set: Record<string, unknown>; removeKeys: string[] },
    null
  >;
  preserve_clear_dropbox_ignored: Entry<{ path: string }, null>;
  preserve_finalize_cancel: Entry<Session, null>;
  preserve_finalize_notebook: Entry<Session & { stagingPath: string; finalName: string }, R.PreserveFinalizeResult>;
  preserve_hold_ack: Entry<Session, null>;
  preserve_hold_register: Entry<NoArgs, null>;
  /** A null `sessionId` lists every session. */
  preserve_hold_status: Entry<{ sessionId: string | null }, R.PreserveHoldStatus[]>;
  /** True when the key of every listed notebook is registered. */
  preserve_keys_present: Entry<{ notebookIds: string[] }, boolean>;
  preserve_reclaim_staging_dir: Entry<{ stagingPath: string; destPath: string; deviceInstallId: string }, 'moved' | 'deleted'>;
  preserve_remove_heartbeat_files: Entry<Path, null>;
  preserve_rollforward_finalize: Entry<{ vaultPath: string; stagingPath: string; deviceInstallId: string }, R.PreserveFinalizeResult>;
  preserve_session_attach_staging: Entry<Session & { stagingPath: string; deviceInstallId: string; direction: string }, null>;
  preserve_session_begin: Entry<{ source: R.NotebookRef; destNotebookId: string; destEncrypted: boolean }, R.PreserveSessionBeginResult>;
  /** Null while healthy, else the abort reason. */
  preserve_session_check: Entry<Session, string | null>;
  preserve_session_end: Entry<Session, null>;
  preserve_session_heartbeat: Entry<Session, null>;
  preserve_session_retire_heartbeat_file: Entry<Session, null>;
  preserve_session_set_phase: Entry<Session & { phase: 'staging' | 'committing' }, null>;
  preserve_staging_create_marked: Entry<Session, R.StagingMarkResult>;
  preserve_verify_staging_decrypt: Entry<Session, R.StagingDecryptVerifyStats>;

  // Database cloning and inspection
  notes_db_clone_abort: Entry<Session, null>;
  notes_db_clone_apply: Entry<Session & { ops: R.DbPatchOp[] }, R.CloneApplyResult>;
  notes_db_clone_begin: Entry<{ src: R.NotebookRef; dest: R.NotebookRef; expectedDigest: string }, R.CloneBeginResult>;
  notes_db_clone_commit: Entry<Session, null>;
  notes_db_inspect: Entry<{ target: R.NotebookRef; dbFile?: string | null }, R.DbInspectReport>;
  notes_db_preservation_probe: Entry<{ target: R.NotebookRef; dbFile: null }, R.DbInspectReport>;
  notes_db_preserve_read_meta: Entry<{ target: R.NotebookRef; key: string }, string | null>;
  notes_db_schema_info: Entry<{ target: R.NotebookRef; dbFile?: string | null }, R.SchemaInfo>;

  // Virtual drive
  ack_winfsp_new_files: Entry<{ upToSeq: number }, null>;
  ack_winfsp_rename_events: Entry<{ upToSeq: number }, null>;
  /** An empty `notebookPath` matches any notebook. */
  get_winfsp_cleanup_count: Entry<Path, number>;
  get_winfsp_new_files: Entry<NoArgs, R.NewFileInfo[]>;
  get_winfsp_open_handle_count: Entry<Path, number>;
  get_winfsp_rename_events: Entry<NoArgs, R.RenameEvent[]>;
  get_winfsp_write_handle_count: Entry<Path, number>;
  get_winfsp_write_handle_paths: Entry<Path, string[]>;
  is_winfsp_drive_mounted: Entry<Path, boolean>;
  is_winfsp_note_mounted: Entry<{ noteId: string }, boolean>;
  mount_winfsp_drive: Entry<
    {
      noteId: string;
      noteFolderPath: string;
      notebookRoot: string;
      notebookId: string;
      fileExtension: string;
      resourceMetas: R.ResourceMeta[];
      resourceFolders: R.ResourceFolder[];
      driveLetter: string | null;
      notePath: string;
      mountedSource: string | null;
    },
    R.MountResult
  >;
  open_drive_in_explorer: Entry<{ driveLetter: string }, null>;
  /** What the drive still held, not yet acknowledged. */
  stop_and_drain_winfsp_drive: Entry<{ force: boolean; cleanupTimeoutMs: number }, R.DrainResult>;
  /** True while a mount or stop runs. */
  winfsp_drive_switching: Entry<NoArgs, boolean>;
}

export type CommandName = keyof Commands;
export type CommandArgs = { [C in CommandName]: Commands[C]['args'] };
export type CommandResult = { [C in CommandName]: Commands[C]['result'] };

/** The commands that name a notebook database by `notebookPath`. */
export type DbCommandName = { [C in CommandName]: CommandArgs[C] extends { notebookPath: string } ? C : never }[CommandName];
