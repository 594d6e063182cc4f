// Every back-end command with its argument keys, in the order the handlers declare them.
// `sync` commands run inside the dispatch call on the event-loop thread; the rest run as
// tasks. The argument types are what the interface sends; results are typed by the wrappers.

export interface CommandInfo {
  readonly sync: boolean;
  readonly args: readonly string[];
}

/** A notebook as the preservation and clone commands name it; the keys are the back end's. */
export interface NotebookRef {
  notebook_path: string;
  notebook_id: string;
  encrypted: boolean;
}

/** Which `accept` wrap is the newest, and the notebook description that holds it. */
export interface KeyWrapNewestCheck {
  index: number;
  info: unknown;
}

export const COMMANDS = {
  grant_asset_scope: { sync: false, args: ["path"] },
  grant_fs_scope: { sync: false, args: ["path"] },
  open_path_in_explorer: { sync: false, args: ["path"] },
  set_main_window_drag_drop: { sync: false, args: ["enabled"] },
  set_window_theme: { sync: true, args: ["theme"] },
  suppress_browser_accelerator_keys: { sync: false, args: [] },
  suppress_clipboard_read_prompt: { sync: false, args: [] },
  attach_window_to_notebook_key: { sync: true, args: ["notebookId"] },
  change_notebook_password: { sync: false, args: ["oldPassword", "newPassword", "saltHex", "argon2Params", "passwordWrappedKey", "verifyBlob"] },
  check_password_key_wrap_candidates: { sync: false, args: ["notebookId", "password", "saltHex", "argon2Params", "candidates"] },
  clear_master_key: { sync: true, args: ["notebookId"] },
  create_and_register_notebook_key: { sync: false, args: ["notebookId", "password"] },
  discard_pending_recovery_display: { sync: true, args: ["token"] },
  hash_pin_argon2: { sync: false, args: ["pin"] },
  key_wrap_lineage_mac: { sync: false, args: ["notebookId", "info", "field"] },
  list_pending_recovery_displays: { sync: true, args: [] },
  notebook_key_holders: { sync: true, args: [] },
  notes_db_revoke_key_after_mismatch: { sync: false, args: ["notebookPath", "notebookId"] },
  regenerate_recovery_key_by_notebook: { sync: false, args: ["notebookId", "password", "saltHex", "argon2Params", "passwordWrappedKey"] },
  take_pending_recovery_key: { sync: true, args: ["token", "notebookId"] },
  unlock_with_password_and_register: { sync: false, args: ["notebookId", "password", "saltHex", "argon2Params", "passwordWrappedKey", "verifyBlob"] },
  unlock_with_password_candidates_and_register: { sync: false, args: ["notebookId", "password", "saltHex", "argon2Params", "verifyBlob", "accept", "checkOnly", "lineageRecheck"] },
  unlock_with_password_superseded_check_and_register: { sync: false, args: ["notebookId", "password", "saltHex", "argon2Params", "verifyBlob", "accept", "checkOnly", "lineageRecheck", "newest"] },
  unlock_with_recovery_key_and_register: { sync: false, args: ["notebookId", "recoveryKeyDisplay", "recoveryWrappedKey", "verifyBlob"] },
  unlock_with_recovery_key_candidates_and_register: { sync: false, args: ["notebookId", "recoveryKeyDisplay", "verifyBlob", "accept", "checkOnly", "lineageRecheck"] },
  unlock_with_recovery_key_superseded_check_and_register: { sync: false, args: ["notebookId", "recoveryKeyDisplay", "verifyBlob", "accept", "checkOnly", "lineageRecheck", "newest", "allowSuperseded"] },
  unregister_notebook_key: { sync: true, args: ["notebookId"] },
  verify_key_wrap_lineage_mac: { sync: false, args: ["notebookId", "info", "field"] },
  verify_pin_argon2: { sync: true, args: ["pin", "storedHash"] },
  notes_db_count_in_shard: { sync: false, args: ["notebookPath", "shardNum"] },
  notes_db_count_notes: { sync: false, args: ["notebookPath", "notebookId"] },
  notes_db_count_null_encrypted_resources: { sync: false, args: ["notebookPath"] },
  notes_db_find_notes_with_any_folio_id: { sync: false, args: ["notebookPath", "folioIds"] },
  notes_db_load_all_contents: { sync: false, args: ["notebookPath"] },
  notes_db_load_all_meta: { sync: false, args: ["notebookPath", "limit", "offset", "deriveThumbnails", "orderBy", "ids"] },
  notes_db_load_note_content: { sync: false, args: ["notebookPath", "noteId"] },
  notes_db_load_note_content_rev: { sync: false, args: ["notebookPath", "noteId"] },
  notes_db_load_note_meta: { sync: false, args: ["notebookPath", "noteId"] },
  notes_db_load_note_tags: { sync: false, args: ["notebookPath", "noteId"] },
  notes_db_load_note_updated_at: { sync: false, args: ["notebookPath", "noteId"] },
  notes_db_load_null_thumbnail_contents: { sync: false, args: ["notebookPath"] },
  notes_db_load_trashed_meta: { sync: false, args: ["notebookPath"] },
  notes_db_load_trashed_note_ids: { sync: false, args: ["notebookPath"] },
  notes_db_search_note_ids: { sync: false, args: ["notebookPath", "keyword"] },
  notes_db_apply_meta_fields: { sync: false, args: ["notebookPath", "updates"] },
  notes_db_apply_noteinfo_meta: { sync: false, args: ["notebookPath", "updates"] },
  notes_db_backfill_empty_previews: { sync: false, args: ["notebookPath"] },
  notes_db_bulk_insert: { sync: false, args: ["notebookPath", "rows", "recoveryToken"] },
  notes_db_bulk_insert_encrypted_notes: { sync: false, args: ["notebookPath", "noteFilePaths", "notebookId"] },
  notes_db_bulk_update_noteinfo_backfilled: { sync: false, args: ["notebookPath", "noteIds", "value"] },
  notes_db_delete_note: { sync: false, args: ["notebookPath", "noteId"] },
  notes_db_delete_trashed_note: { sync: false, args: ["notebookPath", "noteId"] },
  notes_db_fill_empty_encrypted_resource_columns: { sync: false, args: ["notebookPath", "noteId", "encryptedResources", "encryptedResourceFolders"] },
  notes_db_save_note_if_base: { sync: false, args: ["notebookPath", "row", "expect"] },
  notes_db_set_note_trashed: { sync: false, args: ["notebookPath", "noteId", "trashedAt", "shardNum"] },
  notes_db_update_content_and_cache_if_unchanged: { sync: false, args: ["notebookPath", "noteId", "content", "expectedUpdatedAt", "thumbnailSrc", "thumbnailResourceId", "cachePath", "cacheText"] },
  notes_db_update_content_if_unchanged: { sync: false, args: ["notebookPath", "noteId", "content", "updatedAt", "expectedUpdatedAt", "thumbnailSrc", "thumbnailResourceId"] },
  notes_db_update_created_at: { sync: false, args: ["notebookPath", "noteId", "createdAtMs"] },
  notes_db_update_encrypted_resources: { sync: false, args: ["notebookPath", "noteId", "encryptedResources", "encryptedResourceFolders"] },
  notes_db_update_noteinfo_field: { sync: false, args: ["notebookPath", "noteId", "field", "valueText", "valueBool"] },
  notes_db_update_preview: { sync: false, args: ["notebookPath", "noteId", "preview"] },
  notes_db_update_thumbnail: { sync: false, args: ["notebookPath", "noteId", "thumbnailSrc", "thumbnailResourceId", "thumbnailMime", "clearThumbSrc", "clearThumbResource", "thumbnailExplicit"] },
  notes_db_update_updated_at: { sync: false, args: ["notebookPath", "noteId", "updatedAtMs"] },
  notes_db_upsert_note: { sync: false, args: ["notebookPath", "row"] },
  notes_db_upsert_note_if_absent: { sync: false, args: ["notebookPath", "row"] },
  notes_db_delete_custom_order_entry: { sync: false, args: ["notebookPath", "noteId"] },
  notes_db_delete_custom_order_scope: { sync: false, args: ["notebookPath", "scope"] },
  notes_db_delete_facet_definitions: { sync: false, args: ["notebookPath", "ids"] },
  notes_db_delete_folios: { sync: false, args: ["notebookPath", "ids"] },
  notes_db_list_custom_order_scopes: { sync: false, args: ["notebookPath", "prefix"] },
  notes_db_load_custom_order: { sync: false, args: ["notebookPath", "scope"] },
  notes_db_load_custom_order_ranks: { sync: false, args: ["notebookPath", "scope"] },
  notes_db_load_facet_definitions: { sync: false, args: ["notebookPath"] },
  notes_db_load_folios: { sync: false, args: ["notebookPath"] },
  notes_db_purge_trashed_folio: { sync: false, args: ["notebookPath", "rootId"] },
  notes_db_reorder_folios: { sync: false, args: ["notebookPath", "orderedIds"] },
  notes_db_save_custom_order: { sync: false, args: ["notebookPath", "scope", "noteIds"] },
  notes_db_set_folio_trashed_at: { sync: false, args: ["notebookPath", "id", "trashedAt"] },
  notes_db_update_folio_pinned: { sync: false, args: ["notebookPath", "folioId", "pinnedNoteIdsJson", "bumpUpdatedAt"] },
  notes_db_update_folio_value_columns: { sync: false, args: ["notebookPath", "folioId", "updates"] },
  notes_db_update_folio_values: { sync: false, args: ["notebookPath", "folioId", "name", "parentId", "emoji", "color", "sortOrder", "encryptedNameNonce", "encryptedNameCiphertext", "encryptedEmojiNonce", "encryptedEmojiCiphertext", "updatedAt", "trashedAt"] },
  notes_db_update_folio_view_settings: { sync: false, args: ["notebookPath", "folioId", "viewMode", "sortMode"] },
  notes_db_upsert_facet_definition: { sync: false, args: ["notebookPath", "row"] },
  notes_db_upsert_folio: { sync: false, args: ["notebookPath", "row"] },
  notes_db_upsert_folio_preserving_trash_state: { sync: false, args: ["notebookPath", "row"] },
  notes_db_export_note_links: { sync: false, args: ["notebookPath"] },
  notes_db_get_backlinks: { sync: false, args: ["notebookPath", "targetId"] },
  notes_db_import_note_links: { sync: false, args: ["notebookPath", "rows"] },
  notes_db_load_diary_calendar_meta: { sync: false, args: ["notebookPath"] },
  notes_db_load_diary_calendar_meta_since: { sync: false, args: ["notebookPath", "sinceTs"] },
  notes_db_load_diary_day_ids: { sync: false, args: ["notebookPath", "targetDate", "dayStartMs", "dayEndMs"] },
  notes_db_upsert_note_links: { sync: false, args: ["notebookPath", "sourceId", "targetIds"] },
  batch_read_encrypted_notes: { sync: false, args: ["notePaths", "notebookId"] },
  batch_read_note_cache: { sync: true, args: ["cachePaths", "notebookId"] },
  batch_read_plain_notes: { sync: false, args: ["notePaths"] },
  cancel_thumbnail_generation: { sync: true, args: [] },
  decrypt_mirror_data: { sync: false, args: ["blob", "notebookId"] },
  decrypt_note_data: { sync: false, args: ["blob", "notebookId", "purpose"] },
  decrypt_resource_to_file: { sync: true, args: ["resourcePath", "notebookId", "outputPath"] },
  decrypt_resource_v2: { sync: true, args: ["resourcePath", "notebookId"] },
  encrypt_file_to_v2: { sync: false, args: ["sourcePath", "destPath", "mimeType", "originalName", "notebookId"] },
  encrypt_note_data: { sync: true, args: ["plaintext", "notebookId"] },
  encrypt_resource_to_v2: { sync: true, args: ["destPath", "bytesBase64", "mimeType", "originalName", "notebookId"] },
  generate_encrypted_thumbnail: { sync: false, args: ["sourcePath", "destPath", "maxSize", "notebookId"] },
  generate_encrypted_thumbnail_from_encrypted: { sync: false, args: ["encSourcePath", "destPath", "maxSize", "notebookId"] },
  generate_plain_thumbnail: { sync: false, args: ["sourcePath", "destPath", "maxSize", "notebookRoot"] },
  load_resource_vcache: { sync: false, args: ["vcacheDir", "resourcePath", "notebookId"] },
  note_cache_write: { sync: false, args: ["path", "text", "createOnly"] },
  open_image_in_default_viewer: { sync: true, args: ["mode", "path", "notebookId", "outputName"] },
  prepare_drag_http: { sync: false, args: ["base64Data", "mimeType", "filename"] },
  read_resource_v2_header: { sync: true, args: ["resourcePath", "notebookId"] },
  reset_thumbnail_cancel: { sync: true, args: [] },
  save_resource_vcache: { sync: true, args: ["vcacheDir", "resourcePath", "bytesBase64", "mimeType", "notebookId"] },
  sweep_orphan_vcache: { sync: false, args: ["vcacheDir", "validBinFilenames"] },
  verify_resource_body_absent: { sync: true, args: ["dataDirPath", "fileName"] },
  check_path_type: { sync: true, args: ["path"] },
  cleanup_all_temp: { sync: true, args: [] },
  create_dirs: { sync: false, args: ["base", "dirs"] },
  delete_resource_folder: { sync: false, args: ["noteFolderPath", "folderDiskName", "parentDiskName"] },
  get_folder_mtime: { sync: true, args: ["path"] },
  get_folder_size: { sync: false, args: ["path"] },
  get_free_disk_space: { sync: true, args: ["path"] },
  history_write_with_time: { sync: false, args: ["path", "text", "mtimeMs"] },
  mark_dir_not_content_indexed: { sync: false, args: ["vaultPath"] },
  mark_notes_db_written: { sync: true, args: [] },
  mark_path_dropbox_ignored: { sync: false, args: ["path"] },
  notebookinfo_create_new: { sync: false, args: ["vaultPath", "folderName", "text"] },
  read_optional_text_file: { sync: false, args: ["path"] },
  register_notebook_root: { sync: true, args: ["notebookId", "rootPath"] },
  repair_plaintext_note_structure: { sync: true, args: ["notebookPath"] },
  rescue_note_write: { sync: false, args: ["stem", "isEncrypted", "body", "metaJson"] },
  resolve_folder_with_structure: { sync: false, args: ["folderPath"] },
  reveal_in_notebook: { sync: false, args: ["notebookId", "relPath"] },
  scan_data_dir_deep: { sync: true, args: ["dataDirPath", "notebookPath"] },
  scan_resources_deep: { sync: false, args: ["noteFolderPath"] },
  scan_resources_shallow: { sync: false, args: ["noteFolderPath"] },
  set_hidden_attribute: { sync: false, args: ["path"] },
  spool_create_diary_stage: { sync: true, args: ["notebookId", "fileName"] },
  spool_discard: { sync: true, args: ["path"] },
  unregister_notebook_root: { sync: true, args: ["notebookId"] },
  unwatch_notebook_dir: { sync: true, args: [] },
  watch_notebook_dir: { sync: true, args: ["notebookId", "dirPath"] },
  meta_index_read: { sync: false, args: ["notebookPath"] },
  meta_index_write_cas: { sync: false, args: ["notebookPath", "content", "expectedTag", "rotateBak"] },
  oplog_append: { sync: false, args: ["entry"] },
  oplog_clear: { sync: false, args: [] },
  oplog_get_enabled: { sync: false, args: [] },
  oplog_get_entries: { sync: false, args: [] },
  oplog_set_enabled: { sync: false, args: ["enabled"] },
  order_index_read: { sync: false, args: ["notebookPath"] },
  order_index_write_cas: { sync: false, args: ["notebookPath", "content", "expectedTag", "rotateBak"] },
  pin_index_read: { sync: false, args: ["notebookPath"] },
  pin_index_write_cas: { sync: false, args: ["notebookPath", "content", "expectedTag", "rotateBak"] },
  vault_prefs_create_new: { sync: false, args: ["vaultPath", "content"] },
  vault_prefs_read: { sync: false, args: ["vaultPath"] },
  vault_prefs_write_cas: { sync: false, args: ["vaultPath", "content", "expectedTag"] },
  notes_db_adopt_conflict_content_if_base: { sync: false, args: ["notebookPath", "noteId", "title", "content", "updatedAt", "encryptedResources", "encryptedResourceFolders", "expect"] },
  notes_db_begin_recovery: { sync: false, args: ["notebookPath"] },
  notes_db_check_migration_status: { sync: false, args: ["notebookPath"] },
  notes_db_checkpoint: { sync: false, args: ["notebookPath"] },
  notes_db_close: { sync: false, args: ["notebookPath"] },
  notes_db_close_and_rename: { sync: false, args: ["notebookPath", "destPath"] },
  notes_db_delete_excluded_note: { sync: false, args: ["notebookPath", "noteId"] },
  notes_db_end_recovery: { sync: false, args: ["notebookPath", "token"] },
  notes_db_exists: { sync: false, args: ["notebookPath"] },
  notes_db_get_meta_value: { sync: false, args: ["notebookPath", "key"] },
  notes_db_integrity_check: { sync: false, args: ["notebookPath", "snapshotFilename", "notebookId"] },
  notes_db_load_excluded_notes: { sync: false, args: ["notebookPath"] },
  notes_db_mark_migration_complete: { sync: false, args: ["notebookPath"] },
  notes_db_open: { sync: false, args: ["notebookPath", "notebookId", "recoveryToken", "allowCreate"] },
  notes_db_peek_header_versions: { sync: false, args: ["vaultPath"] },
  notes_db_probe_recovery_body: { sync: false, args: ["notebookPath", "recoveryToken", "targetName", "notebookId", "encrypted", "allowKeyCheckOverride"] },
  notes_db_quarantine_malformed: { sync: false, args: ["notebookPath", "recoveryToken"] },
  notes_db_read_live_snapshot: { sync: false, args: ["notebookPath"] },
  notes_db_restore_snapshot_file: { sync: false, args: ["notebookPath", "snapshotFilename", "recoveryToken"] },
  notes_db_scan_conflict: { sync: false, args: ["notebookPath", "conflictFilename", "notebookId"] },
  notes_db_set_meta_value: { sync: false, args: ["notebookPath", "key", "value"] },
  notes_db_snapshot_create: { sync: false, args: ["notebookPath"] },
  notes_db_upsert_excluded_notes: { sync: false, args: ["notebookPath", "records"] },
  notes_db_validate: { sync: false, args: ["notebookPath", "expectedCount"] },
  batch_copy_files: { sync: false, args: ["jobs"] },
  batch_encrypt_files: { sync: false, args: ["jobs", "notebookId"] },
  batch_migrate_resources_to_v4: { sync: false, args: ["noteFolderPaths", "notebookId"] },
  batch_rekey_files: { sync: false, args: ["jobs", "preserveSessionId"] },
  cancel_batch_encrypt: { sync: true, args: [] },
  flatten_encrypted_resources_for_note: { sync: false, args: ["noteFolderPath", "fileExt"] },
  migrate_phase3_batch: { sync: false, args: ["items", "notebookId"] },
  migrate_resources_to_res_shard: { sync: false, args: ["noteFolderPath", "fileExt", "resShardCap", "notebookRoot"] },
  migration_in_flight_add: { sync: true, args: ["path"] },
  migration_in_flight_has: { sync: true, args: ["path"] },
  migration_in_flight_remove: { sync: true, args: ["path"] },
  res_shard_migration_needed: { sync: true, args: ["noteFolderPath"] },
  shard_encrypted_resources_for_note: { sync: false, args: ["noteFolderPath", "fileExt"] },
  notebookinfo_write_preserved: { sync: false, args: ["stagingPath", "sourceNotebookPath", "set", "removeKeys"] },
  preserve_clear_dropbox_ignored: { sync: false, args: ["path"] },
  preserve_finalize_cancel: { sync: false, args: ["sessionId"] },
  preserve_finalize_notebook: { sync: false, args: ["sessionId", "stagingPath", "finalName"] },
  preserve_hold_ack: { sync: false, args: ["sessionId"] },
  preserve_hold_register: { sync: false, args: [] },
  preserve_hold_status: { sync: false, args: ["sessionId"] },
  preserve_keys_present: { sync: false, args: ["notebookIds"] },
  preserve_reclaim_staging_dir: { sync: false, args: ["stagingPath", "destPath", "deviceInstallId"] },
  preserve_remove_heartbeat_files: { sync: false, args: ["notebookPath"] },
  preserve_rollforward_finalize: { sync: false, args: ["vaultPath", "stagingPath", "deviceInstallId"] },
  preserve_session_attach_staging: { sync: false, args: ["sessionId", "stagingPath", "deviceInstallId", "direction"] },
  preserve_session_begin: { sync: false, args: ["source", "destNotebookId", "destEncrypted"] },
  preserve_session_check: { sync: false, args: ["sessionId"] },
  preserve_session_end: { sync: false, args: ["sessionId"] },
  preserve_session_heartbeat: { sync: false, args: ["sessionId"] },
  preserve_session_retire_heartbeat_file: { sync: false, args: ["sessionId"] },
  preserve_session_set_phase: { sync: false, args: ["sessionId", "phase"] },
  preserve_staging_create_marked: { sync: false, args: ["sessionId"] },
  preserve_verify_staging_decrypt: { sync: false, args: ["sessionId"] },
  notes_db_clone_abort: { sync: false, args: ["sessionId"] },
  notes_db_clone_apply: { sync: false, args: ["sessionId", "ops"] },
  notes_db_clone_begin: { sync: false, args: ["src", "dest", "expectedDigest"] },
  notes_db_clone_commit: { sync: false, args: ["sessionId"] },
  notes_db_inspect: { sync: false, args: ["target", "dbFile"] },
  notes_db_preservation_probe: { sync: false, args: ["target", "dbFile"] },
  notes_db_preserve_read_meta: { sync: false, args: ["target", "key"] },
  notes_db_schema_info: { sync: false, args: ["target", "dbFile"] },
  ack_winfsp_new_files: { sync: false, args: ["upToSeq"] },
  ack_winfsp_rename_events: { sync: false, args: ["upToSeq"] },
  get_winfsp_cleanup_count: { sync: false, args: ["notebookPath"] },
  get_winfsp_new_files: { sync: false, args: [] },
  get_winfsp_open_handle_count: { sync: false, args: ["notebookPath"] },
  get_winfsp_rename_events: { sync: false, args: [] },
  get_winfsp_write_handle_count: { sync: false, args: ["notebookPath"] },
  get_winfsp_write_handle_paths: { sync: false, args: ["notebookPath"] },
  is_winfsp_drive_mounted: { sync: false, args: ["notebookPath"] },
  is_winfsp_note_mounted: { sync: false, args: ["noteId"] },
  mount_winfsp_drive: { sync: false, args: ["noteId", "noteFolderPath", "notebookRoot", "notebookId", "fileExtension", "resourceMetas", "resourceFolders", "driveLetter", "notePath", "mountedSource"] },
  open_drive_in_explorer: { sync: false, args: ["driveLetter"] },
  stop_and_drain_winfsp_drive: { sync: false, args: ["force", "cleanupTimeoutMs"] },
  winfsp_drive_switching: { sync: false, args: [] },
} as const satisfies Record<string, CommandInfo>;

export type CommandName = keyof typeof COMMANDS;

/** Argument objects, by command. Commands whose arguments this client does not build yet take any object. */
export interface CommandArgs {
  grant_asset_scope: { path: string; };
  grant_fs_scope: { path: string; };
  open_path_in_explorer: { path: string; };
  set_main_window_drag_drop: { enabled: boolean; };
  set_window_theme: { theme: string; };
  suppress_browser_accelerator_keys: Record<string, never>;
  suppress_clipboard_read_prompt: Record<string, never>;
  attach_window_to_notebook_key: { notebookId: string; };
  change_notebook_password: { oldPassword: unknown; newPassword: string; saltHex: string; argon2Params: Record<string, unknown>; passwordWrappedKey: unknown; verifyBlob: string; };
  check_password_key_wrap_candidates: { notebookId: string; password: unknown; saltHex: unknown; argon2Params: unknown; candidates: unknown[]; };
  clear_master_key: { notebookId: string | null; };
  create_and_register_notebook_key: { notebookId: string; password: unknown; };
  discard_pending_recovery_display: { token: string; };
  hash_pin_argon2: { pin: string; };
  key_wrap_lineage_mac: { notebookId: string; info: Record<string, unknown>; field: string; };
  list_pending_recovery_displays: Record<string, never>;
  notebook_key_holders: Record<string, never>;
  notes_db_revoke_key_after_mismatch: { notebookPath: string; notebookId: string; };
  regenerate_recovery_key_by_notebook: { notebookId: string; password: unknown; saltHex: unknown; argon2Params: unknown; passwordWrappedKey: unknown; };
  take_pending_recovery_key: { token: unknown; notebookId: string; };
  unlock_with_password_and_register: { notebookId: string; password: unknown; saltHex: unknown; argon2Params: unknown; passwordWrappedKey: unknown; verifyBlob: unknown; };
  unlock_with_password_candidates_and_register: { notebookId: string; password: unknown; saltHex: unknown; argon2Params: unknown; verifyBlob: unknown; accept: unknown[]; checkOnly: unknown[]; lineageRecheck: Record<string, unknown>; };
  unlock_with_password_superseded_check_and_register: CommandArgs['unlock_with_password_candidates_and_register'] & { newest: KeyWrapNewestCheck; };
  unlock_with_recovery_key_and_register: { notebookId: string; recoveryKeyDisplay: string; recoveryWrappedKey: unknown; verifyBlob: unknown; };
  unlock_with_recovery_key_candidates_and_register: { notebookId: string; recoveryKeyDisplay: unknown; verifyBlob: unknown; accept: unknown; checkOnly: unknown; lineageRecheck: unknown; };
  unlock_with_recovery_key_superseded_check_and_register: CommandArgs['unlock_with_recovery_key_candidates_and_register'] & { newest: KeyWrapNewestCheck; allowSuperseded: boolean; };
  unregister_notebook_key: { notebookId: string; };
  verify_key_wrap_lineage_mac: { notebookId: string; info: unknown; field: unknown; };
  verify_pin_argon2: { pin: unknown; storedHash: unknown; };
  notes_db_count_in_shard: { notebookPath: string; shardNum: number; };
  notes_db_count_notes: { notebookPath: string; notebookId?: string; };
  notes_db_count_null_encrypted_resources: { notebookPath: string; };
  notes_db_find_notes_with_any_folio_id: { notebookPath: string; folioIds: unknown[]; };
  notes_db_load_all_contents: { notebookPath: string; };
  notes_db_load_all_meta: { notebookPath: string; limit: number | null; offset: number | null; deriveThumbnails: boolean; orderBy: string | null; ids: unknown[] | null; };
  notes_db_load_note_content: { notebookPath: string; noteId: string; };
  notes_db_load_note_content_rev: { notebookPath: string; noteId: string; };
  notes_db_load_note_meta: { notebookPath: string; noteId: string; };
  notes_db_load_note_tags: { notebookPath: string; noteId: string; };
  notes_db_load_note_updated_at: { notebookPath: string; noteId: string; };
  notes_db_load_null_thumbnail_contents: { notebookPath: string; };
  notes_db_load_trashed_meta: { notebookPath: string; };
  notes_db_load_trashed_note_ids: { notebookPath: string; };
  notes_db_search_note_ids: { notebookPath: string; keyword: string; };
  notes_db_apply_meta_fields: { notebookPath: string; updates: unknown[]; };
  notes_db_apply_noteinfo_meta: { notebookPath: string; updates: unknown[]; };
  notes_db_backfill_empty_previews: { notebookPath: string; };
  notes_db_bulk_insert: { notebookPath: string; rows: unknown[]; recoveryToken: string; };
  notes_db_bulk_insert_encrypted_notes: { notebookPath: string; noteFilePaths: unknown[]; notebookId: string; };
  notes_db_bulk_update_noteinfo_backfilled: { notebookPath: string; noteIds: string[]; value: number; };
  notes_db_delete_note: { notebookPath: string; noteId: string; };
  notes_db_delete_trashed_note: { notebookPath: string; noteId: string; };
  notes_db_fill_empty_encrypted_resource_columns: { notebookPath: string; noteId: string; encryptedResources: unknown; encryptedResourceFolders: unknown; };
  notes_db_save_note_if_base: { notebookPath: string; row: Record<string, unknown>; expect?: { updated_at: number | null; content_sha256: string | null }; };
  notes_db_set_note_trashed: { notebookPath: string; noteId: string; trashedAt: string | null; shardNum: number | null; };
  notes_db_update_content_and_cache_if_unchanged: { notebookPath: string; noteId: string; content: unknown; expectedUpdatedAt: unknown; thumbnailSrc: unknown; thumbnailResourceId: string; cachePath: string; cacheText: unknown; };
  notes_db_update_content_if_unchanged: { notebookPath: string; noteId: string; content: unknown; updatedAt: unknown; expectedUpdatedAt: unknown; thumbnailSrc: unknown; thumbnailResourceId: string; };
  notes_db_update_created_at: { notebookPath: string; noteId: string; createdAtMs: unknown; };
  notes_db_update_encrypted_resources: { notebookPath: string; noteId: string; encryptedResources: unknown; encryptedResourceFolders: unknown; };
  notes_db_update_noteinfo_field: { notebookPath: string; noteId: string; field: string; valueText: string | null; valueBool: boolean | null; };
  notes_db_update_preview: { notebookPath: string; noteId: string; preview: unknown; };
  notes_db_update_thumbnail: { notebookPath: string; noteId: string; thumbnailSrc: string | null; thumbnailResourceId: string | null; thumbnailMime: string | null; clearThumbSrc: boolean | null; clearThumbResource: boolean | null; thumbnailExplicit: 1 | 0 | null; };
  notes_db_update_updated_at: { notebookPath: string; noteId: string; updatedAtMs: number; };
  notes_db_upsert_note: { notebookPath: string; row: string; };
  notes_db_upsert_note_if_absent: { notebookPath: string; row: unknown; };
  notes_db_delete_custom_order_entry: { notebookPath: string; noteId: string; };
  notes_db_delete_custom_order_scope: { notebookPath: string; scope: unknown; };
  notes_db_delete_facet_definitions: { notebookPath: string; ids: string[]; };
  notes_db_delete_folios: { notebookPath: string; ids: string[]; };
  notes_db_list_custom_order_scopes: { notebookPath: string; prefix: string; };
  notes_db_load_custom_order: { notebookPath: string; scope: unknown; };
  notes_db_load_custom_order_ranks: { notebookPath: string; scope: string; };
  notes_db_load_facet_definitions: { notebookPath: string; };
  notes_db_load_folios: { notebookPath: string; };
  notes_db_purge_trashed_folio: { notebookPath: string; rootId: string; };
  notes_db_reorder_folios: { notebookPath: string; orderedIds: string[]; };
  notes_db_save_custom_order: { notebookPath: string; scope: unknown; noteIds: unknown; };
  notes_db_set_folio_trashed_at: { notebookPath: string; id: unknown; trashedAt: string | null; };
  notes_db_update_folio_pinned: { notebookPath: string; folioId: string; pinnedNoteIdsJson: string | null; bumpUpdatedAt?: boolean; };
  notes_db_update_folio_value_columns: { notebookPath: string; folioId: string; updates: unknown[]; };
  notes_db_update_folio_values: { notebookPath: string; folioId: string; name: unknown; parentId: string; emoji: unknown; color: unknown; sortOrder: unknown; encryptedNameNonce: unknown; encryptedNameCiphertext: unknown; encryptedEmojiNonce: unknown; encryptedEmojiCiphertext: unknown; updatedAt: unknown; trashedAt: unknown; };
  notes_db_update_folio_view_settings: { notebookPath: string; folioId: string | null; viewMode: string | null; sortMode: string | null; };
  notes_db_upsert_facet_definition: { notebookPath: string; row: string; };
  notes_db_upsert_folio: { notebookPath: string; row: string; };
  notes_db_upsert_folio_preserving_trash_state: { notebookPath: string; row: unknown; };
  notes_db_export_note_links: { notebookPath: string; };
  notes_db_get_backlinks: { notebookPath: string; targetId: string; };
  notes_db_import_note_links: { notebookPath: string; rows: unknown[]; };
  notes_db_load_diary_calendar_meta: { notebookPath: string; };
  notes_db_load_diary_calendar_meta_since: { notebookPath: string; sinceTs: string; };
  notes_db_load_diary_day_ids: { notebookPath: string; targetDate: string; dayStartMs: unknown; dayEndMs: unknown; };
  notes_db_upsert_note_links: { notebookPath: string; sourceId: string; targetIds: unknown; };
  batch_read_encrypted_notes: { notePaths: string[]; notebookId?: string | null; };
  batch_read_note_cache: { cachePaths: string[]; notebookId: string | null; };
  batch_read_plain_notes: { notePaths: string[]; };
  cancel_thumbnail_generation: Record<string, never>;
  decrypt_mirror_data: { blob: Record<string, unknown>; notebookId: string; };
  decrypt_note_data: { blob: unknown; notebookId: string; purpose?: string; };
  decrypt_resource_to_file: { resourcePath: string; notebookId: string; outputPath: string; };
  decrypt_resource_v2: { resourcePath: string; notebookId: string; };
  encrypt_file_to_v2: { sourcePath: string; destPath: string; mimeType: unknown; originalName: unknown; notebookId: string; };
  encrypt_note_data: { plaintext: string; notebookId?: string; };
  encrypt_resource_to_v2: { destPath: string; bytesBase64: unknown; mimeType: unknown; originalName: unknown; notebookId: string; };
  generate_encrypted_thumbnail: { sourcePath: string; destPath: string; maxSize: number; notebookId?: string | null; };
  generate_encrypted_thumbnail_from_encrypted: { encSourcePath: string; destPath: string; maxSize: string; notebookId: string; };
  generate_plain_thumbnail: { sourcePath: string; destPath: string; maxSize: string; notebookRoot: string; };
  load_resource_vcache: { vcacheDir: unknown; resourcePath: string; notebookId: string; };
  note_cache_write: { path: unknown; text: unknown; createOnly: boolean; };
  open_image_in_default_viewer: { mode: unknown; path: unknown; notebookId: string; outputName: unknown; };
  prepare_drag_http: { base64Data: unknown; mimeType: unknown; filename: unknown; };
  read_resource_v2_header: { resourcePath: string; notebookId: string | null; };
  reset_thumbnail_cancel: Record<string, never>;
  save_resource_vcache: { vcacheDir: unknown; resourcePath: string; bytesBase64: unknown; mimeType: unknown; notebookId: string; };
  sweep_orphan_vcache: { vcacheDir: unknown; validBinFilenames: unknown[]; };
  verify_resource_body_absent: { dataDirPath: string; fileName: unknown; };
  check_path_type: { path: unknown; };
  cleanup_all_temp: Record<string, never>;
  create_dirs: { base: unknown; dirs: unknown[]; };
  delete_resource_folder: { noteFolderPath: string; folderDiskName: unknown; parentDiskName: unknown; };
  get_folder_mtime: { path: unknown; };
  get_folder_size: { path: string; };
  get_free_disk_space: { path: string; };
  history_write_with_time: { path: string; text: unknown; mtimeMs: unknown; };
  mark_dir_not_content_indexed: { vaultPath: string; };
  mark_notes_db_written: Record<string, never>;
  mark_path_dropbox_ignored: { path: unknown; };
  notebookinfo_create_new: { vaultPath: string; folderName: unknown; text: unknown; };
  read_optional_text_file: { path: unknown; };
  register_notebook_root: { notebookId: string; rootPath: string; };
  repair_plaintext_note_structure: { notebookPath: string; };
  rescue_note_write: { stem: string; isEncrypted: boolean; body: string; metaJson: string; };
  resolve_folder_with_structure: { folderPath: string; };
  reveal_in_notebook: { notebookId: string; relPath: string; };
  scan_data_dir_deep: { dataDirPath: string; notebookPath: string; };
  scan_resources_deep: { noteFolderPath: string; };
  scan_resources_shallow: { noteFolderPath: string; };
  set_hidden_attribute: { path: unknown; };
  spool_create_diary_stage: { notebookId?: string | null; fileName: string; };
  spool_discard: { path: string; };
  unregister_notebook_root: { notebookId: string; };
  unwatch_notebook_dir: Record<string, never>;
  watch_notebook_dir: { notebookId: string; dirPath: string; };
  meta_index_read: { notebookPath: string; };
  meta_index_write_cas: { notebookPath: string; content: string; expectedTag: unknown; rotateBak: boolean; };
  oplog_append: { entry: { ts: string; op: string; detail: string; debug?: string } };
  oplog_clear: Record<string, never>;
  oplog_get_enabled: Record<string, never>;
  oplog_get_entries: Record<string, never>;
  oplog_set_enabled: { enabled: boolean; };
  order_index_read: { notebookPath: string; };
  order_index_write_cas: { notebookPath: string; content: string; expectedTag: unknown; rotateBak: boolean; };
  pin_index_read: { notebookPath: string; };
  pin_index_write_cas: { notebookPath: string; content: string; expectedTag: unknown; rotateBak: boolean; };
  vault_prefs_create_new: { vaultPath: string; content: unknown; };
  vault_prefs_read: { vaultPath: string; };
  vault_prefs_write_cas: { vaultPath: string; content: unknown; expectedTag: unknown; };
  notes_db_adopt_conflict_content_if_base: { notebookPath: string; noteId: string; title: unknown; content: unknown; updatedAt: unknown; encryptedResources: unknown; encryptedResourceFolders: unknown; expect: Record<string, unknown>; };
  notes_db_begin_recovery: { notebookPath: string; };
  notes_db_check_migration_status: { notebookPath: string; };
  notes_db_checkpoint: { notebookPath: string; };
  notes_db_close: { notebookPath: string; };
  notes_db_close_and_rename: { notebookPath: string; destPath: string; };
  notes_db_delete_excluded_note: { notebookPath: string; noteId: string; };
  notes_db_end_recovery: { notebookPath: string; token: unknown; };
  notes_db_exists: { notebookPath: string; };
  notes_db_get_meta_value: { notebookPath: string; key: string; };
  notes_db_integrity_check: { notebookPath: string; snapshotFilename: string | null; notebookId: string | null; };
  notes_db_load_excluded_notes: { notebookPath: string; };
  notes_db_mark_migration_complete: { notebookPath: string; };
  notes_db_open: { notebookPath: string; notebookId?: string; recoveryToken?: string; allowCreate?: boolean; };
  notes_db_peek_header_versions: { vaultPath: string; };
  notes_db_probe_recovery_body: { notebookPath: string; recoveryToken: unknown; targetName: string; notebookId: string; encrypted: unknown; allowKeyCheckOverride: unknown; };
  notes_db_quarantine_malformed: { notebookPath: string; recoveryToken?: string | null; };
  notes_db_read_live_snapshot: { notebookPath: string; };
  notes_db_restore_snapshot_file: { notebookPath: string; snapshotFilename: unknown; recoveryToken: unknown; };
  notes_db_scan_conflict: { notebookPath: string; conflictFilename: string; notebookId: string; };
  notes_db_set_meta_value: { notebookPath: string; key: string; value: string; };
  notes_db_snapshot_create: { notebookPath: string; };
  notes_db_upsert_excluded_notes: { notebookPath: string; records: unknown[]; };
  notes_db_validate: { notebookPath: string; expectedCount: unknown; };
  batch_copy_files: { jobs: { source_path: string; dest_path: string }[]; };
  batch_encrypt_files: { jobs: unknown[]; notebookId: string; };
  batch_migrate_resources_to_v4: { noteFolderPaths: unknown; notebookId: string; };
  batch_rekey_files: { jobs: unknown[]; preserveSessionId: string; };
  cancel_batch_encrypt: Record<string, never>;
  flatten_encrypted_resources_for_note: { noteFolderPath: string; fileExt: string; };
  migrate_phase3_batch: { items: unknown[]; notebookId: string; };
  migrate_resources_to_res_shard: { noteFolderPath: string; fileExt: unknown; resShardCap: number; notebookRoot: string; };
  migration_in_flight_add: { path: unknown; };
  migration_in_flight_has: { path: string; };
  migration_in_flight_remove: { path: unknown; };
  res_shard_migration_needed: { noteFolderPath: string; };
  shard_encrypted_resources_for_note: { noteFolderPath: string; fileExt: string; };
  notebookinfo_write_preserved: { stagingPath: string; sourceNotebookPath: string; set: Record<string, unknown>; removeKeys: unknown[]; };
  preserve_clear_dropbox_ignored: { path: unknown; };
  preserve_finalize_cancel: { sessionId: string; };
  preserve_finalize_notebook: { sessionId: string; stagingPath: string; finalName: unknown; };
  preserve_hold_ack: { sessionId: string; };
  preserve_hold_register: Record<string, never>;
  preserve_hold_status: { sessionId: string | null; };
  preserve_keys_present: { notebookIds: unknown[]; };
  preserve_reclaim_staging_dir: { stagingPath: string; destPath: string; deviceInstallId: string; };
  preserve_remove_heartbeat_files: { notebookPath: string; };
  preserve_rollforward_finalize: { vaultPath: string; stagingPath: string; deviceInstallId: string; };
  preserve_session_attach_staging: { sessionId: string; stagingPath: string; deviceInstallId: string; direction: unknown; };
  preserve_session_begin: { source: NotebookRef; destNotebookId: string; destEncrypted: boolean; };
  preserve_session_check: { sessionId: string; };
  preserve_session_end: { sessionId: string; };
  preserve_session_heartbeat: { sessionId: string; };
  preserve_session_retire_heartbeat_file: { sessionId: string; };
  preserve_session_set_phase: { sessionId: string; phase: string; };
  preserve_staging_create_marked: { sessionId: string; };
  preserve_verify_staging_decrypt: { sessionId: string; };
  notes_db_clone_abort: { sessionId: string; };
  notes_db_clone_apply: { sessionId: string; ops: unknown[]; };
  notes_db_clone_begin: { src: NotebookRef; dest: NotebookRef; expectedDigest: string; };
  notes_db_clone_commit: { sessionId: string; };
  notes_db_inspect: { target: NotebookRef; dbFile?: string | null; };
  notes_db_preservation_probe: { target: NotebookRef; dbFile: string | null; };
  notes_db_preserve_read_meta: { target: NotebookRef; key: string; };
  notes_db_schema_info: { target: NotebookRef; dbFile?: string | null; };
  ack_winfsp_new_files: { upToSeq: number; };
  ack_winfsp_rename_events: { upToSeq: number; };
  get_winfsp_cleanup_count: { notebookPath: string; };
  get_winfsp_new_files: Record<string, never>;
  get_winfsp_open_handle_count: { notebookPath: string; };
  get_winfsp_rename_events: Record<string, never>;
  get_winfsp_write_handle_count: { notebookPath: string; };
  get_winfsp_write_handle_paths: { notebookPath: string; };
  is_winfsp_drive_mounted: { notebookPath: string; };
  is_winfsp_note_mounted: { noteId: string; };
  mount_winfsp_drive: { noteId: string; noteFolderPath: string; notebookRoot: string; notebookId: string; fileExtension: unknown; resourceMetas: unknown; resourceFolders: unknown; driveLetter: unknown; notePath: string; mountedSource: unknown; };
  open_drive_in_explorer: { driveLetter: unknown; };
  stop_and_drain_winfsp_drive: { force: boolean; cleanupTimeoutMs: number; };
  winfsp_drive_switching: Record<string, never>;
}
