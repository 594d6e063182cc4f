// One wrapper per command that passes its arguments straight through. Database commands
// take the notebook path first and an optional key context last and run through the
// database call guard; the wrappers that add behaviour live in commandWrappers.ts.
// Results are read loosely (`unknown`) where the interface does not interpret them yet.

import type { CommandArgs } from './commandTable';
import { callCommand, guardedDbCall, type KeyContext } from './invoke';

/** `grant_asset_scope` */
export function grantAssetScope(args: CommandArgs['grant_asset_scope']): Promise<unknown> {
  return callCommand('grant_asset_scope', args);
}

/** `grant_fs_scope` */
export function grantFsScope(args: CommandArgs['grant_fs_scope']): Promise<unknown> {
  return callCommand('grant_fs_scope', args);
}

/** `open_path_in_explorer` */
export function openPathInExplorer(args: CommandArgs['open_path_in_explorer']): Promise<unknown> {
  return callCommand('open_path_in_explorer', args);
}

/** `set_main_window_drag_drop` */
export function setMainWindowDragDrop(args: CommandArgs['set_main_window_drag_drop']): Promise<unknown> {
  return callCommand('set_main_window_drag_drop', args);
}

/** `set_window_theme` */
export function setWindowTheme(args: CommandArgs['set_window_theme']): Promise<unknown> {
  return callCommand('set_window_theme', args);
}

/** `suppress_browser_accelerator_keys` */
export function suppressBrowserAcceleratorKeys(): Promise<unknown> {
  return callCommand('suppress_browser_accelerator_keys', {});
}

/** `suppress_clipboard_read_prompt` */
export function suppressClipboardReadPrompt(): Promise<unknown> {
  return callCommand('suppress_clipboard_read_prompt', {});
}

/** `attach_window_to_notebook_key`: result null; fails closed with "鍵未登録（メイン未解錠）: フェイルクローズ" when no key is registered. The note and compact windows call it after `vault-key-ready` and show an error when it fails. */
export function attachWindowToNotebookKey(args: CommandArgs['attach_window_to_notebook_key']): Promise<unknown> {
  return callCommand('attach_window_to_notebook_key', args);
}

/** `change_notebook_password`: result {`new_password_wrapped_key`}; fails with "現在のパスワードが正しくありません" for a wrong old password. Failure: text containing "現在のパスワードが正しくありません" (the interface then tries the candidate copies), "notebook_kdf_params_out_of_range". */
export function changeNotebookPassword(args: CommandArgs['change_notebook_password']): Promise<unknown> {
  return callCommand('change_notebook_password', args);
}

/** `check_password_key_wrap_candidates`: result the index (number) of the first candidate that unwraps to the key registered for the notebook, or null; the interface rethrows "notebook_kdf_params_out_of_range" and treats any other failure as no candidate. */
export function checkPasswordKeyWrapCandidates(args: CommandArgs['check_password_key_wrap_candidates']): Promise<unknown> {
  return callCommand('check_password_key_wrap_candidates', args);
}

/** `clear_master_key`: result null; failures are ignored by the interface. Failure "notebook_key_unresolved" (ignored by the interface). */
export function clearMasterKey(args: CommandArgs['clear_master_key']): Promise<unknown> {
  return callCommand('clear_master_key', args);
}

/** `create_and_register_notebook_key`: result {`salt`, `argon2_params`, `password_wrapped_key`, `recovery_wrapped_key`, `verify_blob`, `recovery_display_token`}; errors "invalid_notebook_id", "key_generation_failed", "notebook_key_already_registered"; the interface recognises an error containing "pending_recovery_limit" (too many undisplayed re */
export function createAndRegisterNotebookKey(args: CommandArgs['create_and_register_notebook_key']): Promise<unknown> {
  return callCommand('create_and_register_notebook_key', args);
}

/** `discard_pending_recovery_display` */
export function discardPendingRecoveryDisplay(args: CommandArgs['discard_pending_recovery_display']): Promise<unknown> {
  return callCommand('discard_pending_recovery_display', args);
}

/** `hash_pin_argon2`: result the PIN hash as text (Argon2id, encoded with its parameters and salt); the result text is stored unchanged as the PIN hash of the gate and later handed back as `storedHash`. */
export function hashPinArgon2(args: CommandArgs['hash_pin_argon2']): Promise<unknown> {
  return callCommand('hash_pin_argon2', args);
}

/** `key_wrap_lineage_mac`: result the 64 lower-case hex characters of the lineage MAC of that field's wrap and lineage entry under the notebook's key, written by the interface into `keyWrapLineage.<field>.mac`; errors "invalid_key_wrap_lineage_field", "notebook_key_unresolved", "invalid_master_key_format". */
export function keyWrapLineageMac(args: CommandArgs['key_wrap_lineage_mac']): Promise<unknown> {
  return callCommand('key_wrap_lineage_mac', args);
}

/** `list_pending_recovery_displays`: result list of {`token`, `notebookId`, `minutesAgo`} of recovery keys created and not yet shown. */
export function listPendingRecoveryDisplays(): Promise<unknown> {
  return callCommand('list_pending_recovery_displays', {});
}

/** `notebook_key_holders`: result list of {`notebook_id`, `labels`} (the window labels holding each registered notebook key); the interface reads which notebooks the window `main` holds. Only the window `main` may call it (other windows get "notebook_key_holders: main only"). */
export function notebookKeyHolders(): Promise<unknown> {
  return callCommand('notebook_key_holders', {});
}

/** `notes_db_revoke_key_after_mismatch`: result null. */
export function notesDbRevokeKeyAfterMismatch(notebookPath: string, args: Omit<CommandArgs['notes_db_revoke_key_after_mismatch'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_revoke_key_after_mismatch', notebookPath, { ...args }, key);
}

/** `regenerate_recovery_key_by_notebook`: result {`recovery_wrapped_key`, `recovery_display_token`}; fails with "recovery_reissue_password_wrong" for a wrong password. Failures: "recovery_reissue_password_wrong", "notebook_kdf_params_out_of_range", texts containing "pending_recovery_limit". */
export function regenerateRecoveryKeyByNotebook(args: CommandArgs['regenerate_recovery_key_by_notebook']): Promise<unknown> {
  return callCommand('regenerate_recovery_key_by_notebook', args);
}

/** `take_pending_recovery_key`: result the recovery key text of a pending display once and removes it; the interface recognises an error containing "pending_recovery_not_found". Result the display text of the recovery key (upper-case hex, eight groups of eight joined by "-"). Failures: "pending_recovery_not_found" (shown as already shown */
export function takePendingRecoveryKey(args: CommandArgs['take_pending_recovery_key']): Promise<unknown> {
  return callCommand('take_pending_recovery_key', args);
}

/** `unlock_with_password_and_register`: result null. `saltHex` (the `salt` of the notebook's `encryption` object), `argon2Params` (its `argon2_params`: `m_cost`, `t_cost`, `p_cost`), `passwordWrappedKey` and `verifyBlob` (encrypted blobs `nonce`, `ciphertext`). Failures the interface distinguishes by exact text: "パスワードが正しくありません" (wrong password; */
export function unlockWithPasswordAndRegister(args: CommandArgs['unlock_with_password_and_register']): Promise<unknown> {
  return callCommand('unlock_with_password_and_register', args);
}

/** `unlock_with_password_candidates_and_register`: result {`accepted`, `index`}; registers the key when a wrap of `accept` opens; the two lists together must hold fewer than 19 wraps (else "key_wrap_candidates_limit"). / `unlock_with_recovery_key_candidates_and_register`: arguments `notebookId`, the secret (`password` with `saltHex` and `argon2Params`, or  */
export function unlockWithPasswordCandidatesAndRegister(args: CommandArgs['unlock_with_password_candidates_and_register']): Promise<unknown> {
  return callCommand('unlock_with_password_candidates_and_register', args);
}

/** `unlock_with_password_superseded_check_and_register`: result {`accepted`, `index`, `superseded`} (whether a newer wrap supersedes the accepted one). / `unlock_with_recovery_key_superseded_check_and_register`: the candidate arguments plus `newest` (`index` into `accept`, always 0 from the interface, and `info`, the full `.notebookinfo` object that holds the ne */
export function unlockWithPasswordSupersededCheckAndRegister(args: CommandArgs['unlock_with_password_superseded_check_and_register']): Promise<unknown> {
  return callCommand('unlock_with_password_superseded_check_and_register', args);
}

/** `unlock_with_recovery_key_and_register`: result null; errors are Japanese messages about a malformed or wrong recovery key. Failures: "リカバリーキーが正しくありません" (wrong key; triggers the candidate path), "リカバリーキーの形式が正しくありません", "リカバリーキーは32バイトである必要があります", "検証に失敗しました。データが破損している可能性があります", and the three codes above. */
export function unlockWithRecoveryKeyAndRegister(args: CommandArgs['unlock_with_recovery_key_and_register']): Promise<unknown> {
  return callCommand('unlock_with_recovery_key_and_register', args);
}

/** `unlock_with_recovery_key_candidates_and_register`: result {`accepted`, `index`}. */
export function unlockWithRecoveryKeyCandidatesAndRegister(args: CommandArgs['unlock_with_recovery_key_candidates_and_register']): Promise<unknown> {
  return callCommand('unlock_with_recovery_key_candidates_and_register', args);
}

/** `unlock_with_recovery_key_superseded_check_and_register`: result {`accepted`, `index`, `superseded`}. */
export function unlockWithRecoveryKeySupersededCheckAndRegister(args: CommandArgs['unlock_with_recovery_key_superseded_check_and_register']): Promise<unknown> {
  return callCommand('unlock_with_recovery_key_superseded_check_and_register', args);
}

/** `unregister_notebook_key`: result null. */
export function unregisterNotebookKey(args: CommandArgs['unregister_notebook_key']): Promise<unknown> {
  return callCommand('unregister_notebook_key', args);
}

/** `verify_key_wrap_lineage_mac`: result the text "verified", "unauthenticated" or "mismatch". Failures: "invalid_key_wrap_lineage_field", "notebook_key_unresolved", "invalid_master_key_format" (the interface treats every failure as not verified). */
export function verifyKeyWrapLineageMac(args: CommandArgs['verify_key_wrap_lineage_mac']): Promise<unknown> {
  return callCommand('verify_key_wrap_lineage_mac', args);
}

/** `verify_pin_argon2`: result boolean; the interface reads any failure as false. */
export function verifyPinArgon2(args: CommandArgs['verify_pin_argon2']): Promise<unknown> {
  return callCommand('verify_pin_argon2', args);
}

/** `notes_db_count_in_shard`: result the number of live notes whose `shard_num` equals it. */
export function notesDbCountInShard(notebookPath: string, args: Omit<CommandArgs['notes_db_count_in_shard'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_count_in_shard', notebookPath, { ...args }, key);
}

/** `notes_db_count_null_encrypted_resources`: result the number of live notes whose `encrypted_resources` column is null. */
export function notesDbCountNullEncryptedResources(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_count_null_encrypted_resources', notebookPath, {}, key);
}

/** `notes_db_load_all_contents`: result list of {`id`, `content`} of live notes. */
export function notesDbLoadAllContents(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_all_contents', notebookPath, {}, key);
}

/** `notes_db_load_note_content`: result the body text or null. */
export function notesDbLoadNoteContent(notebookPath: string, args: Omit<CommandArgs['notes_db_load_note_content'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_note_content', notebookPath, { ...args }, key);
}

/** `notes_db_load_note_content_rev`: result {`content`, `updated_at`, `trashed`} or null. */
export function notesDbLoadNoteContentRev(notebookPath: string, args: Omit<CommandArgs['notes_db_load_note_content_rev'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_note_content_rev', notebookPath, { ...args }, key);
}

/** `notes_db_load_note_meta`: result one `NoteMeta` or null (the interface reads `encrypted_resources`, `encrypted_resource_folders`, `shard_num`, `trashed_at`). */
export function notesDbLoadNoteMeta(notebookPath: string, args: Omit<CommandArgs['notes_db_load_note_meta'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_note_meta', notebookPath, { ...args }, key);
}

/** `notes_db_load_note_tags`: result the stored tags text (JSON array) or null. */
export function notesDbLoadNoteTags(notebookPath: string, args: Omit<CommandArgs['notes_db_load_note_tags'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_note_tags', notebookPath, { ...args }, key);
}

/** `notes_db_load_note_updated_at`: result the row's `updated_at` (milliseconds) or null. */
export function notesDbLoadNoteUpdatedAt(notebookPath: string, args: Omit<CommandArgs['notes_db_load_note_updated_at'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_note_updated_at', notebookPath, { ...args }, key);
}

/** `notes_db_load_null_thumbnail_contents`: result list of {`id`, `content`, `shard_num`} of live notes without thumbnail columns whose body contains an image element. */
export function notesDbLoadNullThumbnailContents(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_null_thumbnail_contents', notebookPath, {}, key);
}

/** `notes_db_load_trashed_meta`: result list of `NoteMeta` of trashed notes (empty when the database has no trash column yet). The facet absorb reads their `facet_values`. */
export function notesDbLoadTrashedMeta(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_trashed_meta', notebookPath, {}, key);
}

/** `notes_db_load_trashed_note_ids`: result list of note ids of trashed notes. */
export function notesDbLoadTrashedNoteIds(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_trashed_note_ids', notebookPath, {}, key);
}

/** `notes_db_search_note_ids`: result ids of live notes whose body matches. The keyword is used as a LIKE pattern exactly as given, escape character backslash, matched against the stored `content` of live notes. The caller adds the surrounding "%" and escapes. */
export function notesDbSearchNoteIds(notebookPath: string, args: Omit<CommandArgs['notes_db_search_note_ids'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_search_note_ids', notebookPath, { ...args }, key);
}

/** `notes_db_apply_noteinfo_meta`: result null. */
export function notesDbApplyNoteinfoMeta(notebookPath: string, args: Omit<CommandArgs['notes_db_apply_noteinfo_meta'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_apply_noteinfo_meta', notebookPath, { ...args }, key);
}

/** `notes_db_backfill_empty_previews`: result list of {`id`, `preview`} written. */
export function notesDbBackfillEmptyPreviews(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_backfill_empty_previews', notebookPath, {}, key);
}

/** `notes_db_bulk_insert`: result null. A row with an empty `preview` gets one made from its content. The imports send batches of at most 50 rows with `noteinfo_backfilled` 1, `shard_num` set, `tags` and `member_folio_ids` as JSON text, and times in milliseconds. */
export function notesDbBulkInsert(notebookPath: string, args: Omit<CommandArgs['notes_db_bulk_insert'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_bulk_insert', notebookPath, { ...args }, key);
}

/** `notes_db_delete_note`: result null. */
export function notesDbDeleteNote(notebookPath: string, args: Omit<CommandArgs['notes_db_delete_note'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_delete_note', notebookPath, { ...args }, key);
}

/** `notes_db_fill_empty_encrypted_resource_columns`: result the number of rows changed. */
export function notesDbFillEmptyEncryptedResourceColumns(notebookPath: string, args: Omit<CommandArgs['notes_db_fill_empty_encrypted_resource_columns'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_fill_empty_encrypted_resource_columns', notebookPath, { ...args }, key);
}

/** `notes_db_update_content_and_cache_if_unchanged`: result {`result`: "written", "skipped" or "cache-failed", `updatedAt`, `cacheFutureMtime` (the cache got a modification time in the future), `cacheRemoved`}. */
export function notesDbUpdateContentAndCacheIfUnchanged(notebookPath: string, args: Omit<CommandArgs['notes_db_update_content_and_cache_if_unchanged'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_update_content_and_cache_if_unchanged', notebookPath, { ...args }, key);
}

/** `notes_db_update_content_if_unchanged`: result "written" or "skipped". */
export function notesDbUpdateContentIfUnchanged(notebookPath: string, args: Omit<CommandArgs['notes_db_update_content_if_unchanged'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_update_content_if_unchanged', notebookPath, { ...args }, key);
}

/** `notes_db_update_created_at`: result null. */
export function notesDbUpdateCreatedAt(notebookPath: string, args: Omit<CommandArgs['notes_db_update_created_at'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_update_created_at', notebookPath, { ...args }, key);
}

/** `notes_db_update_encrypted_resources`: result null. */
export function notesDbUpdateEncryptedResources(notebookPath: string, args: Omit<CommandArgs['notes_db_update_encrypted_resources'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_update_encrypted_resources', notebookPath, { ...args }, key);
}

/** `notes_db_update_preview`: result null. */
export function notesDbUpdatePreview(notebookPath: string, args: Omit<CommandArgs['notes_db_update_preview'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_update_preview', notebookPath, { ...args }, key);
}

/** `notes_db_upsert_note`: result null. */
export function notesDbUpsertNote(notebookPath: string, args: Omit<CommandArgs['notes_db_upsert_note'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_upsert_note', notebookPath, { ...args }, key);
}

/** `notes_db_delete_custom_order_entry`: result null. */
export function notesDbDeleteCustomOrderEntry(notebookPath: string, args: Omit<CommandArgs['notes_db_delete_custom_order_entry'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_delete_custom_order_entry', notebookPath, { ...args }, key);
}

/** `notes_db_delete_custom_order_scope`: result null. */
export function notesDbDeleteCustomOrderScope(notebookPath: string, args: Omit<CommandArgs['notes_db_delete_custom_order_scope'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_delete_custom_order_scope', notebookPath, { ...args }, key);
}

/** `notes_db_list_custom_order_scopes`: result the distinct scopes beginning with it, ascending. */
export function notesDbListCustomOrderScopes(notebookPath: string, args: Omit<CommandArgs['notes_db_list_custom_order_scopes'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_list_custom_order_scopes', notebookPath, { ...args }, key);
}

/** `notes_db_load_custom_order`: result the note ids in rank order. */
export function notesDbLoadCustomOrder(notebookPath: string, args: Omit<CommandArgs['notes_db_load_custom_order'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_custom_order', notebookPath, { ...args }, key);
}

/** `notes_db_load_custom_order_ranks`: result list of {`note_id`, `sort_order`}. The scope must start with "bl:" (the backlink order of the note whose id follows), else the error text "unsupported_scope: ranks are only available for '" followed by "bl:" and "' scopes". */
export function notesDbLoadCustomOrderRanks(notebookPath: string, args: Omit<CommandArgs['notes_db_load_custom_order_ranks'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_custom_order_ranks', notebookPath, { ...args }, key);
}

/** `notes_db_load_facet_definitions`: result list of `FacetDefinitionRow` {`id`, `notebook_id`, `name`, `options`, `sort_order`, `created_at`, `updated_at`} by `sort_order`. */
export function notesDbLoadFacetDefinitions(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_facet_definitions', notebookPath, {}, key);
}

/** `notes_db_load_folios`: result list of `FolioRow` (including `id`, `notebook_id`, `name`, `parent_id`, `emoji`, `color`, `pinned_note_ids`, encrypted name and emoji, `sort_order`, `view_mode`, `sort_mode`, `created_at`, `updated_at`, `trashed_at`) by `sort_order`. */
export function notesDbLoadFolios(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_folios', notebookPath, {}, key);
}

/** `notes_db_purge_trashed_folio`: result the list of deleted ids (empty when the root is missing or not trashed). */
export function notesDbPurgeTrashedFolio(notebookPath: string, args: Omit<CommandArgs['notes_db_purge_trashed_folio'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_purge_trashed_folio', notebookPath, { ...args }, key);
}

/** `notes_db_save_custom_order`: result null. */
export function notesDbSaveCustomOrder(notebookPath: string, args: Omit<CommandArgs['notes_db_save_custom_order'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_save_custom_order', notebookPath, { ...args }, key);
}

/** `notes_db_set_folio_trashed_at`: result the number of rows changed. */
export function notesDbSetFolioTrashedAt(notebookPath: string, args: Omit<CommandArgs['notes_db_set_folio_trashed_at'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_set_folio_trashed_at', notebookPath, { ...args }, key);
}

/** `notes_db_update_folio_values`: result the number of rows changed. */
export function notesDbUpdateFolioValues(notebookPath: string, args: Omit<CommandArgs['notes_db_update_folio_values'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_update_folio_values', notebookPath, { ...args }, key);
}

/** `notes_db_upsert_facet_definition`: result null. An existing row takes the given `notebook_id`, `name`, `options`, `sort_order` and `updated_at`. */
export function notesDbUpsertFacetDefinition(notebookPath: string, args: Omit<CommandArgs['notes_db_upsert_facet_definition'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_upsert_facet_definition', notebookPath, { ...args }, key);
}

/** `notes_db_upsert_folio`: result null. */
export function notesDbUpsertFolio(notebookPath: string, args: Omit<CommandArgs['notes_db_upsert_folio'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_upsert_folio', notebookPath, { ...args }, key);
}

/** `notes_db_upsert_folio_preserving_trash_state`: result null. A new row takes every given column, including `sort_order`, `pinned_note_ids`, `view_mode`, `sort_mode` and `trashed_at`. */
export function notesDbUpsertFolioPreservingTrashState(args: CommandArgs['notes_db_upsert_folio_preserving_trash_state']): Promise<unknown> {
  return callCommand('notes_db_upsert_folio_preserving_trash_state', args);
}

/** `notes_db_export_note_links`: result list of `NoteLinkRow` {`source_id`, `target_id`}. */
export function notesDbExportNoteLinks(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_export_note_links', notebookPath, {}, key);
}

/** `notes_db_get_backlinks`: result a `BacklinkRow` list {`id`, `title`, `preview`} of the live notes linking to the target, oldest first by creation time, then by id. */
export function notesDbGetBacklinks(notebookPath: string, args: Omit<CommandArgs['notes_db_get_backlinks'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_get_backlinks', notebookPath, { ...args }, key);
}

/** `notes_db_import_note_links`: result null. */
export function notesDbImportNoteLinks(notebookPath: string, args: Omit<CommandArgs['notes_db_import_note_links'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_import_note_links', notebookPath, { ...args }, key);
}

/** `notes_db_load_diary_calendar_meta`: result one `DiaryCalendarMetaRow` per live note, unordered: {`id`, `created_at` (ms), `scheduled_at` (text or null), `preview`, `member_folio_ids` (JSON text or null), `label_ids` (JSON text or null), `diary_pinned_at`, `thumbnail_src`, `thumbnail_resource_id`, `updated_at` (ms)}. */
export function notesDbLoadDiaryCalendarMeta(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_diary_calendar_meta', notebookPath, {}, key);
}

/** `notes_db_load_diary_calendar_meta_since` */
export function notesDbLoadDiaryCalendarMetaSince(notebookPath: string, args: Omit<CommandArgs['notes_db_load_diary_calendar_meta_since'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_diary_calendar_meta_since', notebookPath, { ...args }, key);
}

/** `notes_db_load_diary_day_ids`: result the ids of live notes created within the inclusive range, or whose `scheduled_at` text starts with `targetDate`. */
export function notesDbLoadDiaryDayIds(notebookPath: string, args: Omit<CommandArgs['notes_db_load_diary_day_ids'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_load_diary_day_ids', notebookPath, { ...args }, key);
}

/** `notes_db_upsert_note_links`: result null. The interface's save pipeline passes the distinct note ids found in the note body's links between notes (URLs `quillmar://note/<persistentId>/<noteId>`, ). */
export function notesDbUpsertNoteLinks(notebookPath: string, args: Omit<CommandArgs['notes_db_upsert_note_links'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_upsert_note_links', notebookPath, { ...args }, key);
}

/** `batch_read_encrypted_notes` */
export function batchReadEncryptedNotes(args: CommandArgs['batch_read_encrypted_notes']): Promise<unknown> {
  return callCommand('batch_read_encrypted_notes', args);
}

/** `batch_read_note_cache` */
export function batchReadNoteCache(args: CommandArgs['batch_read_note_cache']): Promise<unknown> {
  return callCommand('batch_read_note_cache', args);
}

/** `batch_read_plain_notes` */
export function batchReadPlainNotes(args: CommandArgs['batch_read_plain_notes']): Promise<unknown> {
  return callCommand('batch_read_plain_notes', args);
}

/** `cancel_thumbnail_generation` */
export function cancelThumbnailGeneration(): Promise<unknown> {
  return callCommand('cancel_thumbnail_generation', {});
}

/** `decrypt_mirror_data`: result {`status`: "ok", "corrupt" or "key_unavailable", `plaintext` (text when "ok")}. */
export function decryptMirrorData(args: CommandArgs['decrypt_mirror_data']): Promise<unknown> {
  return callCommand('decrypt_mirror_data', args);
}

/** `decrypt_resource_to_file`: result null. */
export function decryptResourceToFile(args: CommandArgs['decrypt_resource_to_file']): Promise<unknown> {
  return callCommand('decrypt_resource_to_file', args);
}

/** `decrypt_resource_v2`: result {`bytes_base64`, `mime_type`}. */
export function decryptResourceV2(args: CommandArgs['decrypt_resource_v2']): Promise<unknown> {
  return callCommand('decrypt_resource_v2', args);
}

/** `encrypt_file_to_v2`: result null. */
export function encryptFileToV2(args: CommandArgs['encrypt_file_to_v2']): Promise<unknown> {
  return callCommand('encrypt_file_to_v2', args);
}

/** `encrypt_resource_to_v2`: result null. */
export function encryptResourceToV2(args: CommandArgs['encrypt_resource_to_v2']): Promise<unknown> {
  return callCommand('encrypt_resource_to_v2', args);
}

/** `generate_encrypted_thumbnail` */
export function generateEncryptedThumbnail(args: CommandArgs['generate_encrypted_thumbnail']): Promise<unknown> {
  return callCommand('generate_encrypted_thumbnail', args);
}

/** `generate_plain_thumbnail` */
export function generatePlainThumbnail(args: CommandArgs['generate_plain_thumbnail']): Promise<unknown> {
  return callCommand('generate_plain_thumbnail', args);
}

/** `load_resource_vcache`: result null or {`bytes_base64`, `mime_type`} of the cached decoded image. */
export function loadResourceVcache(args: CommandArgs['load_resource_vcache']): Promise<unknown> {
  return callCommand('load_resource_vcache', args);
}

/** `note_cache_write` */
export function noteCacheWrite(args: CommandArgs['note_cache_write']): Promise<unknown> {
  return callCommand('note_cache_write', args);
}

/** `open_image_in_default_viewer`: result null; Japanese error messages (for example "output_name が必要です"). Sync command with `mode` ("plain" or "encrypted"), `path` (the image file, or for "encrypted" the encrypted resource file), `outputName` (required for "encrypted": the name the decrypted copy gets) and `notebookId` (for "encrypted"). R */
export function openImageInDefaultViewer(args: CommandArgs['open_image_in_default_viewer']): Promise<unknown> {
  return callCommand('open_image_in_default_viewer', args);
}

/** `prepare_drag_http`: result [`port`, `token`]; errors "drag server not started", "base64 decode error: " and detail. The file is then served over HTTP on the loopback address 127.0.0.1 at that port, under the path /drag/ followed by the token, "/" and the file name. */
export function prepareDragHttp(args: CommandArgs['prepare_drag_http']): Promise<unknown> {
  return callCommand('prepare_drag_http', args);
}

/** `reset_thumbnail_cancel` */
export function resetThumbnailCancel(): Promise<unknown> {
  return callCommand('reset_thumbnail_cancel', {});
}

/** `save_resource_vcache`: result null. Writes `<vcacheDir>/<resource file name>.bin`. */
export function saveResourceVcache(args: CommandArgs['save_resource_vcache']): Promise<unknown> {
  return callCommand('save_resource_vcache', args);
}

/** `sweep_orphan_vcache`: result null. */
export function sweepOrphanVcache(args: CommandArgs['sweep_orphan_vcache']): Promise<unknown> {
  return callCommand('sweep_orphan_vcache', args);
}

/** `verify_resource_body_absent`: result "Present" (a body exists), "CloudPlaceholder" (only a cloud placeholder of the file exists) or another value meaning absent. */
export function verifyResourceBodyAbsent(args: CommandArgs['verify_resource_body_absent']): Promise<unknown> {
  return callCommand('verify_resource_body_absent', args);
}

/** `check_path_type`: result {`is_dir`, …}. */
export function checkPathType(args: CommandArgs['check_path_type']): Promise<unknown> {
  return callCommand('check_path_type', args);
}

/** `cleanup_all_temp`: result null. */
export function cleanupAllTemp(): Promise<unknown> {
  return callCommand('cleanup_all_temp', {});
}

/** `create_dirs`: result null. Refuses paths outside it ("不正なパス（base の外）: {}"). */
export function createDirs(args: CommandArgs['create_dirs']): Promise<unknown> {
  return callCommand('create_dirs', args);
}

/** `delete_resource_folder` */
export function deleteResourceFolder(args: CommandArgs['delete_resource_folder']): Promise<unknown> {
  return callCommand('delete_resource_folder', args);
}

/** `get_folder_mtime`: result the folder's modification time in ms. */
export function getFolderMtime(args: CommandArgs['get_folder_mtime']): Promise<unknown> {
  return callCommand('get_folder_mtime', args);
}

/** `get_folder_size`: result the total size in bytes; fails with "Vault フォルダ外のパスのサイズは取得できません" outside. */
export function getFolderSize(args: CommandArgs['get_folder_size']): Promise<unknown> {
  return callCommand('get_folder_size', args);
}

/** `get_free_disk_space`: result free bytes of its volume; fails with "Vault フォルダ外のパスの空き容量は取得できません" outside. */
export function getFreeDiskSpace(args: CommandArgs['get_free_disk_space']): Promise<unknown> {
  return callCommand('get_free_disk_space', args);
}

/** `history_write_with_time`: result true when written, false when it existed. */
export function historyWriteWithTime(args: CommandArgs['history_write_with_time']): Promise<unknown> {
  return callCommand('history_write_with_time', args);
}

/** `mark_dir_not_content_indexed`: result null. */
export function markDirNotContentIndexed(args: CommandArgs['mark_dir_not_content_indexed']): Promise<unknown> {
  return callCommand('mark_dir_not_content_indexed', args);
}

/** `mark_notes_db_written`: result null (the interface sends it before closing a database and before the writes of its reconciles and repairs, and ignores failures). */
export function markNotesDbWritten(): Promise<unknown> {
  return callCommand('mark_notes_db_written', {});
}

/** `mark_path_dropbox_ignored`: result null. */
export function markPathDropboxIgnored(args: CommandArgs['mark_path_dropbox_ignored']): Promise<unknown> {
  return callCommand('mark_path_dropbox_ignored', args);
}

/** `notebookinfo_create_new`: result one of "created", "already_exists", "folder_missing", "invalid_path", "not_main", "io_error". Effect: creates `<folder>/.notebookinfo` only when absent, through a temporary file and a rename, main window only. */
export function notebookInfoCreateNew(args: CommandArgs['notebookinfo_create_new']): Promise<unknown> {
  return callCommand('notebookinfo_create_new', args);
}

/** `read_optional_text_file`: result the text or null when the file does not exist; a file that is not valid text fails with an error beginning "invalid_data:". */
export function readOptionalTextFile(args: CommandArgs['read_optional_text_file']): Promise<unknown> {
  return callCommand('read_optional_text_file', args);
}

/** `register_notebook_root`: result null. Registers the root used by reveal, the `vault` scheme and folder sizes. Failure "ノートブックルートパス正規化エラー: {}" (ignored by the interface). */
export function registerNotebookRoot(args: CommandArgs['register_notebook_root']): Promise<unknown> {
  return callCommand('register_notebook_root', args);
}

/** `repair_plaintext_note_structure`: result null. */
export function repairPlaintextNoteStructure(args: CommandArgs['repair_plaintext_note_structure']): Promise<unknown> {
  return callCommand('repair_plaintext_note_structure', args);
}

/** `rescue_note_write`: result {`path`, `stem`}. writes the body (the stem with ".html" or ".enc") and the meta (the stem with ".json") into the folder `notes` inside the folder `rescue` of the application data folder, adding a hyphen and a number to the stem when taken. Errors "rescue_invalid_stem", "rescue_empty_body", "rescue_ */
export function rescueNoteWrite(args: CommandArgs['rescue_note_write']): Promise<unknown> {
  return callCommand('rescue_note_write', args);
}

/** `resolve_folder_with_structure`: result list of {`absolute_path`, `relative_path`, `is_dir`, …}; fails with "指定されたパスはフォルダではありません" for a non-folder. Emits "folder_scan_progress" {`files_found`} every 200 ms while walking. */
export function resolveFolderWithStructure(args: CommandArgs['resolve_folder_with_structure']): Promise<unknown> {
  return callCommand('resolve_folder_with_structure', args);
}

/** `reveal_in_notebook` */
export function revealInNotebook(args: CommandArgs['reveal_in_notebook']): Promise<unknown> {
  return callCommand('reveal_in_notebook', args);
}

/** `scan_data_dir_deep`: result {`files` ({`path`, `size`}), `truncated`, `failedPaths`}. */
export function scanDataDirDeep(args: CommandArgs['scan_data_dir_deep']): Promise<unknown> {
  return callCommand('scan_data_dir_deep', args);
}

/** `scan_resources_deep`: result {`entries`, `truncated`, `failedPaths`} (all levels, or one level). */
export function scanResourcesDeep(args: CommandArgs['scan_resources_deep']): Promise<unknown> {
  return callCommand('scan_resources_deep', args);
}

/** `scan_resources_shallow`: result {`entries`, `truncated`, `failedPaths`} (all levels, or one level). */
export function scanResourcesShallow(args: CommandArgs['scan_resources_shallow']): Promise<unknown> {
  return callCommand('scan_resources_shallow', args);
}

/** `set_hidden_attribute`: result null. Effect: sets the hidden attribute (used for a notebook's `.cache`, `.vcache` and data folders; failures ignored). The interface calls it for each new `._data` folder and ignores failures. */
export function setHiddenAttribute(args: CommandArgs['set_hidden_attribute']): Promise<unknown> {
  return callCommand('set_hidden_attribute', args);
}

/** `spool_create_diary_stage` */
export function spoolCreateDiaryStage(args: CommandArgs['spool_create_diary_stage']): Promise<unknown> {
  return callCommand('spool_create_diary_stage', args);
}

/** `spool_discard` */
export function spoolDiscard(args: CommandArgs['spool_discard']): Promise<unknown> {
  return callCommand('spool_discard', args);
}

/** `unregister_notebook_root`: result null. */
export function unregisterNotebookRoot(args: CommandArgs['unregister_notebook_root']): Promise<unknown> {
  return callCommand('unregister_notebook_root', args);
}

/** `unwatch_notebook_dir`: result null. */
export function unwatchNotebookDir(): Promise<unknown> {
  return callCommand('unwatch_notebook_dir', {});
}

/** `watch_notebook_dir`: result null. */
export function watchNotebookDir(args: CommandArgs['watch_notebook_dir']): Promise<unknown> {
  return callCommand('watch_notebook_dir', args);
}

/** `meta_index_read`: result {`content` (text or null), `bakContent` (text or null), `tag` (text, empty when the file is absent), `bakState` ("absent", "present" or "error")}; a file over 8 MiB fails with "<file kind>_too_large" (for example "meta_index_too_large"). */
export function metaIndexRead(args: CommandArgs['meta_index_read']): Promise<unknown> {
  return callCommand('meta_index_read', args);
}

/** `meta_index_write_cas`: result the new tag; errors "<kind>_cas_conflict", "<kind>_too_large", "<kind>_write_failed: " and detail, and the notebook-path checks "invalid_notebook_path", "notebook_path_not_found", "notebook_path_not_dir", "not_a_notebook_root". */
export function metaIndexWriteCas(args: CommandArgs['meta_index_write_cas']): Promise<unknown> {
  return callCommand('meta_index_write_cas', args);
}

/** `order_index_read`: result {`content` (text or null), `bakContent` (text or null), `tag` (text, empty when the file is absent), `bakState` ("absent", "present" or "error")}; a file over 8 MiB fails with "<file kind>_too_large" (for example "meta_index_too_large"). */
export function orderIndexRead(args: CommandArgs['order_index_read']): Promise<unknown> {
  return callCommand('order_index_read', args);
}

/** `order_index_write_cas`: result the new tag; errors "<kind>_cas_conflict", "<kind>_too_large", "<kind>_write_failed: " and detail, and the notebook-path checks "invalid_notebook_path", "notebook_path_not_found", "notebook_path_not_dir", "not_a_notebook_root". */
export function orderIndexWriteCas(args: CommandArgs['order_index_write_cas']): Promise<unknown> {
  return callCommand('order_index_write_cas', args);
}

/** `pin_index_read`: result {`content` (text or null), `bakContent` (text or null), `tag` (text, empty when the file is absent), `bakState` ("absent", "present" or "error")}; a file over 8 MiB fails with "<file kind>_too_large" (for example "meta_index_too_large"). */
export function pinIndexRead(args: CommandArgs['pin_index_read']): Promise<unknown> {
  return callCommand('pin_index_read', args);
}

/** `pin_index_write_cas`: result the new tag; errors "<kind>_cas_conflict", "<kind>_too_large", "<kind>_write_failed: " and detail, and the notebook-path checks "invalid_notebook_path", "notebook_path_not_found", "notebook_path_not_dir", "not_a_notebook_root". */
export function pinIndexWriteCas(args: CommandArgs['pin_index_write_cas']): Promise<unknown> {
  return callCommand('pin_index_write_cas', args);
}

/** `vault_prefs_create_new`: result the tag; errors "vault_prefs_exists", "vault_prefs_create_failed: " and detail. */
export function vaultPrefsCreateNew(args: CommandArgs['vault_prefs_create_new']): Promise<unknown> {
  return callCommand('vault_prefs_create_new', args);
}

/** `vault_prefs_read`: result {`exists`, `bytes` (array of byte values, or null), `tag`}; limit 1 MiB. */
export function vaultPrefsRead(args: CommandArgs['vault_prefs_read']): Promise<unknown> {
  return callCommand('vault_prefs_read', args);
}

/** `vault_prefs_write_cas`: result the new tag; errors "vault_prefs_cas_conflict", "vault_prefs_absent", "vault_prefs_too_large", "vault_prefs_write_failed: " and detail. */
export function vaultPrefsWriteCas(args: CommandArgs['vault_prefs_write_cas']): Promise<unknown> {
  return callCommand('vault_prefs_write_cas', args);
}

/** `notes_db_begin_recovery`: result the session's token (text); fails with "notes_db_recovering" when one is already running. Until it ends, only calls carrying the token reach the database; the others fail with "notes_db_recovering". */
export function notesDbBeginRecovery(args: CommandArgs['notes_db_begin_recovery']): Promise<unknown> {
  return callCommand('notes_db_begin_recovery', args);
}

/** `notes_db_check_migration_status`: result the stored migration status (complete or not). */
export function notesDbCheckMigrationStatus(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_check_migration_status', notebookPath, {}, key);
}

/** `notes_db_checkpoint`: result null. */
export function notesDbCheckpoint(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_checkpoint', notebookPath, {}, key);
}

/** `notes_db_close`: result null. */
export function notesDbClose(args: CommandArgs['notes_db_close']): Promise<unknown> {
  return callCommand('notes_db_close', args);
}

/** `notes_db_close_and_rename` */
export function notesDbCloseAndRename(args: CommandArgs['notes_db_close_and_rename']): Promise<unknown> {
  return callCommand('notes_db_close_and_rename', args);
}

/** `notes_db_end_recovery`: result null. */
export async function notesDbEndRecovery(args: CommandArgs['notes_db_end_recovery']): Promise<void> {
  // Ending a recovery is best effort: the back end drops a stale session by itself.
  await callCommand('notes_db_end_recovery', args).catch(() => undefined);
}

/** `notes_db_exists`: result true when `notes.db` exists in the folder. */
export function notesDbExists(args: CommandArgs['notes_db_exists']): Promise<unknown> {
  return callCommand('notes_db_exists', args);
}

/** `notes_db_get_meta_value`: result the text or null. , `notes_db_set_meta_value`: the note list reads the keys `default_view_mode`, `default_sort_mode`, `default_view_mode_updated_at`, `default_sort_mode_updated_at` and `view_settings_migrated`, and writes `view_settings_migrated` = "1". Used for `active_shard_num`. */
export function notesDbGetMetaValue(notebookPath: string, args: Omit<CommandArgs['notes_db_get_meta_value'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_get_meta_value', notebookPath, { ...args }, key);
}

/** `notes_db_mark_migration_complete`: result null. It stores the meta value `migration_status` = "complete". */
export function notesDbMarkMigrationComplete(notebookPath: string, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_mark_migration_complete', notebookPath, {}, key);
}

/** `notes_db_peek_header_versions`: result list of {`folder`, `userVersion`, `future`, `name`} for the notebook folders of the vault. */
export function notesDbPeekHeaderVersions(args: CommandArgs['notes_db_peek_header_versions']): Promise<unknown> {
  return callCommand('notes_db_peek_header_versions', args);
}

/** `notes_db_probe_recovery_body`: result {`kind`: "not-encrypted", "body-readable", "body-unreadable", "key-mismatch" or "key-check-undetermined", `pages`, `reason`}; a mismatch is remembered for `notes_db_revoke_key_after_mismatch`. */
export function notesDbProbeRecoveryBody(args: CommandArgs['notes_db_probe_recovery_body']): Promise<unknown> {
  return callCommand('notes_db_probe_recovery_body', args);
}

/** `notes_db_read_live_snapshot`: result {`live_ids`, `trashed_ids`, `live_count`}. */
export function notesDbReadLiveSnapshot(args: CommandArgs['notes_db_read_live_snapshot']): Promise<unknown> {
  return callCommand('notes_db_read_live_snapshot', args);
}

/** `notes_db_restore_snapshot_file`: result null; refusals begin "restore_not_permitted: ". */
export function notesDbRestoreSnapshotFile(args: CommandArgs['notes_db_restore_snapshot_file']): Promise<unknown> {
  return callCommand('notes_db_restore_snapshot_file', args);
}

/** `notes_db_scan_conflict`: result its note rows with content digests and status; errors "conflict_db_not_found", "invalid_conflict_filename", "conflict_db_no_notes_table". Result {`rows` (full note rows of the copy: `id`, `title`, `updated_at`, `created_at`, `content`, `encrypted_resources`, `encrypted_resource_folders`, `member_fol */
export function notesDbScanConflict(notebookPath: string, args: Omit<CommandArgs['notes_db_scan_conflict'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_scan_conflict', notebookPath, { ...args }, key);
}

/** `notes_db_set_meta_value`: result the text or null. , `notes_db_set_meta_value`: the note list reads the keys `default_view_mode`, `default_sort_mode`, `default_view_mode_updated_at`, `default_sort_mode_updated_at` and `view_settings_migrated`, and writes `view_settings_migrated` = "1". Used for `active_shard_num`. */
export function notesDbSetMetaValue(notebookPath: string, args: Omit<CommandArgs['notes_db_set_meta_value'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_set_meta_value', notebookPath, { ...args }, key);
}

/** `notes_db_snapshot_create`: result {`fileName`, `mode` ("normal", "compat" or "publish-only")}. */
export function notesDbSnapshotCreate(args: CommandArgs['notes_db_snapshot_create']): Promise<unknown> {
  return callCommand('notes_db_snapshot_create', args);
}

/** `notes_db_validate`: result true when the number of live notes equals it. */
export function notesDbValidate(notebookPath: string, args: Omit<CommandArgs['notes_db_validate'], 'notebookPath'>, key?: KeyContext): Promise<unknown> {
  return guardedDbCall('notes_db_validate', notebookPath, { ...args }, key);
}

/** `batch_copy_files`: result null. Emits "batch_copy_progress" {`completed`, `total`}. */
export function batchCopyFiles(args: CommandArgs['batch_copy_files']): Promise<unknown> {
  return callCommand('batch_copy_files', args);
}

/** `batch_encrypt_files` */
export function batchEncryptFiles(args: CommandArgs['batch_encrypt_files']): Promise<unknown> {
  return callCommand('batch_encrypt_files', args);
}

/** `batch_migrate_resources_to_v4`: result null. Emits "migrate_v4_progress" {`completed`, `total`}. */
export function batchMigrateResourcesToV4(args: CommandArgs['batch_migrate_resources_to_v4']): Promise<unknown> {
  return callCommand('batch_migrate_resources_to_v4', args);
}

/** `batch_rekey_files` */
export function batchRekeyFiles(args: CommandArgs['batch_rekey_files']): Promise<unknown> {
  return callCommand('batch_rekey_files', args);
}

/** `cancel_batch_encrypt`: result null. */
export function cancelBatchEncrypt(): Promise<unknown> {
  return callCommand('cancel_batch_encrypt', {});
}

/** `flatten_encrypted_resources_for_note` */
export function flattenEncryptedResourcesForNote(args: CommandArgs['flatten_encrypted_resources_for_note']): Promise<unknown> {
  return callCommand('flatten_encrypted_resources_for_note', args);
}

/** `migrate_phase3_batch`: result null. Arguments `items` ({`dest_note_folder_path`, `file_ext`, `source_note_path`, `note_content`, `note_meta_json`, `resources_json`, `noteinfo_json`}), `notebookId`. Writes each note folder's `._data/note<ext>`, `._data/resources<ext>` and `.noteinfo`, encrypted with the notebook key. */
export function migratePhase3Batch(args: CommandArgs['migrate_phase3_batch']): Promise<unknown> {
  return callCommand('migrate_phase3_batch', args);
}

/** `migrate_resources_to_res_shard`: result a list of [resource id, shard number] pairs of the resources placed. */
export function migrateResourcesToResShard(args: CommandArgs['migrate_resources_to_res_shard']): Promise<unknown> {
  return callCommand('migrate_resources_to_res_shard', args);
}

/** `migration_in_flight_add`: result a boolean (the interface reads a failure as true). */
export function migrationInFlightAdd(args: CommandArgs['migration_in_flight_add']): Promise<unknown> {
  return callCommand('migration_in_flight_add', args);
}

/** `migration_in_flight_remove`: result a boolean (the interface reads a failure as true). */
export function migrationInFlightRemove(args: CommandArgs['migration_in_flight_remove']): Promise<unknown> {
  return callCommand('migration_in_flight_remove', args);
}

/** `res_shard_migration_needed`: result boolean. */
export function resShardMigrationNeeded(args: CommandArgs['res_shard_migration_needed']): Promise<unknown> {
  return callCommand('res_shard_migration_needed', args);
}

/** `shard_encrypted_resources_for_note` */
export function shardEncryptedResourcesForNote(args: CommandArgs['shard_encrypted_resources_for_note']): Promise<unknown> {
  return callCommand('shard_encrypted_resources_for_note', args);
}

/** `notebookinfo_write_preserved`: result null. */
export function notebookinfoWritePreserved(args: CommandArgs['notebookinfo_write_preserved']): Promise<unknown> {
  return callCommand('notebookinfo_write_preserved', args);
}

/** `preserve_clear_dropbox_ignored` */
export function preserveClearDropboxIgnored(args: CommandArgs['preserve_clear_dropbox_ignored']): Promise<unknown> {
  return callCommand('preserve_clear_dropbox_ignored', args);
}

/** `preserve_finalize_cancel`: result null. */
export function preserveFinalizeCancel(args: CommandArgs['preserve_finalize_cancel']): Promise<unknown> {
  return callCommand('preserve_finalize_cancel', args);
}

/** `preserve_finalize_notebook`: result {`finalPath`, `outcome`, `attempts`}; refusals begin "staging_not_ready: ". Renames the staging folder to the final name with retries, emitting "preserve-finalize-waiting" {`sessionId`, `elapsedMs`, `limitMs`} while waiting. Errors beginning "finalize-failed: RetriesExhausted(<n>)", messages beginni */
export function preserveFinalizeNotebook(args: CommandArgs['preserve_finalize_notebook']): Promise<unknown> {
  return callCommand('preserve_finalize_notebook', args);
}

/** `preserve_hold_ack`: result null. */
export function preserveHoldAck(args: CommandArgs['preserve_hold_ack']): Promise<unknown> {
  return callCommand('preserve_hold_ack', args);
}

/** `preserve_hold_register`: result null. */
export function preserveHoldRegister(): Promise<unknown> {
  return callCommand('preserve_hold_register', {});
}

/** `preserve_keys_present` */
export function preserveKeysPresent(args: CommandArgs['preserve_keys_present']): Promise<unknown> {
  return callCommand('preserve_keys_present', args);
}

/** `preserve_reclaim_staging_dir`: result the outcome. Result "deleted" when it was removed instead. */
export function preserveReclaimStagingDir(args: CommandArgs['preserve_reclaim_staging_dir']): Promise<unknown> {
  return callCommand('preserve_reclaim_staging_dir', args);
}

/** `preserve_remove_heartbeat_files` */
export function preserveRemoveHeartbeatFiles(args: CommandArgs['preserve_remove_heartbeat_files']): Promise<unknown> {
  return callCommand('preserve_remove_heartbeat_files', args);
}

/** `preserve_rollforward_finalize`: result {`finalPath`, `outcome`, `attempts`}; refusals begin "not_committing: ". Completes an interrupted finalize of this device from the staging heartbeat (phase "committing"). */
export function preserveRollforwardFinalize(args: CommandArgs['preserve_rollforward_finalize']): Promise<unknown> {
  return callCommand('preserve_rollforward_finalize', args);
}

/** `preserve_session_attach_staging`: result null. */
export function preserveSessionAttachStaging(args: CommandArgs['preserve_session_attach_staging']): Promise<unknown> {
  return callCommand('preserve_session_attach_staging', args);
}

/** `preserve_session_begin`: result {`sessionId`, `leaseToken`, `createdAtUtcMs`, `holdRequested`}. Error texts containing "aborted-locked", "lease-lost", "notebook_locked", "notebook_key_unresolved" and the like. */
export function preserveSessionBegin(args: CommandArgs['preserve_session_begin']): Promise<unknown> {
  return callCommand('preserve_session_begin', args);
}

/** `preserve_session_check`: result null while the session is healthy, otherwise its abort reason ("aborted-locked", "lease-lost", "heartbeat-stale", "session-too-long" and the like). */
export function preserveSessionCheck(args: CommandArgs['preserve_session_check']): Promise<unknown> {
  return callCommand('preserve_session_check', args);
}

/** `preserve_session_end`: result null. Removes the session, ends the lease and emits "preserve-hold-release". */
export function preserveSessionEnd(args: CommandArgs['preserve_session_end']): Promise<unknown> {
  return callCommand('preserve_session_end', args);
}

/** `preserve_session_heartbeat`: result null or an abort reason as error. Rewrites `.pvheartbeat` at most every 300 s. */
export function preserveSessionHeartbeat(args: CommandArgs['preserve_session_heartbeat']): Promise<unknown> {
  return callCommand('preserve_session_heartbeat', args);
}

/** `preserve_session_retire_heartbeat_file`: result null. */
export function preserveSessionRetireHeartbeatFile(args: CommandArgs['preserve_session_retire_heartbeat_file']): Promise<unknown> {
  return callCommand('preserve_session_retire_heartbeat_file', args);
}

/** `preserve_session_set_phase` */
export function preserveSessionSetPhase(args: CommandArgs['preserve_session_set_phase']): Promise<unknown> {
  return callCommand('preserve_session_set_phase', args);
}

/** `preserve_staging_create_marked`: result {`mark`} ("unconfirmed" when the ignore mark could not be confirmed). */
export function preserveStagingCreateMarked(args: CommandArgs['preserve_staging_create_marked']): Promise<unknown> {
  return callCommand('preserve_staging_create_marked', args);
}

/** `preserve_verify_staging_decrypt`: result statistics (`filesTotal`, `fullVerified`, `partialVerified`, `skipped`, `bytesRead`, `fullMs`, `partialMs`, `elapsedMs`, `failureCount`); failures are of the kinds "unreadable", "not-regular-file", "malformed", "incomplete", "auth-failed", "encrypted-with-source-key", "chunk-auth-failed". */
export function preserveVerifyStagingDecrypt(args: CommandArgs['preserve_verify_staging_decrypt']): Promise<unknown> {
  return callCommand('preserve_verify_staging_decrypt', args);
}

/** `notes_db_clone_abort`: result null. */
export function notesDbCloneAbort(args: CommandArgs['notes_db_clone_abort']): Promise<unknown> {
  return callCommand('notes_db_clone_abort', args);
}

/** `notes_db_clone_apply`: result {`applied`, `rowsAffected`, `skipped`}. */
export function notesDbCloneApply(args: CommandArgs['notes_db_clone_apply']): Promise<unknown> {
  return callCommand('notes_db_clone_apply', args);
}

/** `notes_db_clone_begin`: result {`sessionId`, `sourceDigest`, `sourceUserVersion`}; errors include "dest_not_reserved", "source_equals_dest", "unsupported_source_schema_version", "source_changed_since_plan", "detach_incomplete". Arguments `src`, `dest` ({`notebook_path` staging, `notebook_id`, `encrypted`}), `expectedDigest`. */
export function notesDbCloneBegin(args: CommandArgs['notes_db_clone_begin']): Promise<unknown> {
  return callCommand('notes_db_clone_begin', args);
}

/** `notes_db_clone_commit` */
export function notesDbCloneCommit(args: CommandArgs['notes_db_clone_commit']): Promise<unknown> {
  return callCommand('notes_db_clone_commit', args);
}

/** `notes_db_inspect` */
export function notesDbInspect(args: CommandArgs['notes_db_inspect']): Promise<unknown> {
  return callCommand('notes_db_inspect', args);
}

/** `notes_db_preserve_read_meta` */
export function notesDbPreserveReadMeta(args: CommandArgs['notes_db_preserve_read_meta']): Promise<unknown> {
  return callCommand('notes_db_preserve_read_meta', args);
}

/** `notes_db_schema_info` */
export function notesDbSchemaInfo(args: CommandArgs['notes_db_schema_info']): Promise<unknown> {
  return callCommand('notes_db_schema_info', args);
}

/** `ack_winfsp_new_files`: result null. Drop the items with `seq` not above it. */
export function ackWinfspNewFiles(args: CommandArgs['ack_winfsp_new_files']): Promise<unknown> {
  return callCommand('ack_winfsp_new_files', args);
}

/** `ack_winfsp_rename_events`: result null. Drop the items with `seq` not above it. */
export function ackWinfspRenameEvents(args: CommandArgs['ack_winfsp_rename_events']): Promise<unknown> {
  return callCommand('ack_winfsp_rename_events', args);
}

/** `get_winfsp_cleanup_count`: result the number of files being encrypted back after closing on the mounted drive. */
export function getWinfspCleanupCount(args: CommandArgs['get_winfsp_cleanup_count']): Promise<unknown> {
  return callCommand('get_winfsp_cleanup_count', args);
}

/** `get_winfsp_new_files`: result copies of the drive's queues of new files and renames (empty when nothing is mounted). A copy of the new-file queue ({`seq`, `virtual_path`, `file_name`, `size`, `mime_type`, `resource_id`, `res_shard_num`}). */
export function getWinfspNewFiles(): Promise<unknown> {
  return callCommand('get_winfsp_new_files', {});
}

/** `get_winfsp_open_handle_count` */
export function getWinfspOpenHandleCount(args: CommandArgs['get_winfsp_open_handle_count']): Promise<unknown> {
  return callCommand('get_winfsp_open_handle_count', args);
}

/** `get_winfsp_rename_events`: result copies of the drive's queues of new files and renames (empty when nothing is mounted). A copy of the new-file queue ({`seq`, `virtual_path`, `file_name`, `size`, `mime_type`, `resource_id`, `res_shard_num`}). */
export function getWinfspRenameEvents(): Promise<unknown> {
  return callCommand('get_winfsp_rename_events', {});
}

/** `get_winfsp_write_handle_count`: result the number of files open for writing on the drive. , `get_winfsp_cleanup_count`, `get_winfsp_write_handle_paths`, `is_winfsp_drive_mounted`: argument `notebookPath` (the empty text matches any). */
export function getWinfspWriteHandleCount(args: CommandArgs['get_winfsp_write_handle_count']): Promise<unknown> {
  return callCommand('get_winfsp_write_handle_count', args);
}

/** `get_winfsp_write_handle_paths`: result the sorted paths of files open for writing. */
export function getWinfspWriteHandlePaths(args: CommandArgs['get_winfsp_write_handle_paths']): Promise<unknown> {
  return callCommand('get_winfsp_write_handle_paths', args);
}

/** `is_winfsp_drive_mounted`: result boolean. */
export function isWinfspDriveMounted(args: CommandArgs['is_winfsp_drive_mounted']): Promise<unknown> {
  return callCommand('is_winfsp_drive_mounted', args);
}

/** `is_winfsp_note_mounted`: result boolean. */
export function isWinfspNoteMounted(args: CommandArgs['is_winfsp_note_mounted']): Promise<unknown> {
  return callCommand('is_winfsp_note_mounted', args);
}

/** `mount_winfsp_drive` */
export function mountWinfspDrive(args: CommandArgs['mount_winfsp_drive']): Promise<unknown> {
  return callCommand('mount_winfsp_drive', args);
}

/** `open_drive_in_explorer` */
export function openDriveInExplorer(args: CommandArgs['open_drive_in_explorer']): Promise<unknown> {
  return callCommand('open_drive_in_explorer', args);
}

/** `stop_and_drain_winfsp_drive`: result {`new_files`, `rename_events`} not yet acknowledged. Errors "winfsp-open-handles:{n}" (without force, files open for writing), "winfsp-stopping", "winfsp-slot-inconsistent". */
export function stopAndDrainWinfspDrive(args: CommandArgs['stop_and_drain_winfsp_drive']): Promise<unknown> {
  return callCommand('stop_and_drain_winfsp_drive', args);
}

/** `winfsp_drive_switching`: result true while a mount or stop is in progress. */
export function winfspDriveSwitching(): Promise<unknown> {
  return callCommand('winfsp_drive_switching', {});
}
