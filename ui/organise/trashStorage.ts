// The trash folder's contents on disk: listing its entries with what can be learnt about
// each (from the trashed database rows, the information file or the note file), hiding what
// a locked notebook must not show, giving notes and notebooks back, deleting entries for
// good behind the path guard, and clearing old conflict files.

import {
  notesDbLoadNoteContent,
  notesDbLoadNoteMeta,
  notesDbLoadTrashedMeta,
  notesDbUpdateEncryptedResources,
  notesDbUpsertNote,
} from '../client/commands';
import { decryptNoteData, notesDbDeleteTrashedNote, notesDbSetNoteTrashed } from '../client/commandWrappers';
import { messageOf } from '../client/errors';
import { joinPath, normalizePath, withConcurrency } from '../client/helpers';
import { recordMetaIndexRow } from '../client/indexFiles';
import type { KeyContext } from '../client/invoke';
import { isMeaningfulBody, parseNoteFile, serializeNoteFile } from '../client/noteBody';
import { markNoteCountDirty } from '../client/noteCount';
import { appendOpLog } from '../client/oplog';
import type { EncryptedBlob, NoteMeta, NoteRow } from '../client/records';
import { sessionNow, sessionSleep } from '../client/sessions';
import { fs } from '../client/shell';
import { encryptedThumbnailOf } from '../storage/storedHtml';
import { listHistory, readHistoryBody } from '../storage/history';
import {
  NOTEINFO,
  drawNoteId,
  openNotebookDb,
  readEncryptedNoteContent,
  resolveActiveShardNum,
  shardFolderName,
  writeNoteinfo,
  type NotebookRef,
} from '../storage/noteBodies';
import { DATA_DIR } from '../storage/resourcePaths';
import type { EncryptedResourceEntry } from '../storage/resourceTypes';
import { isRetryableRenameError } from '../vault/atomicText';
import { ManifestReadError, updateManifestOrder } from '../vault/manifest';
import { mutateNotebookInfoLocked, readNotebookInfoFile } from '../vault/notebookInfo';
import { DEFAULT_COVER_COLOR, DEFAULT_NOTEBOOK_EMOJI, LOCK_EMOJI, generateUniqueNotebookFolderId, type Notebook } from '../vault/registry';
import { isoFromMs } from '../state/noteEntry';
import { PLAIN_NOTE_FILE, encryptedExtOf, noteinfoFromMeta, renameWithTrashRetry, type TrashNotebook } from './trashMoveNote';
import { isPermanentDeletePathAllowed, parseTrashEntryName, vaultTrashPath, type ParsedTrashEntry } from '../vault/trashNames';
import type { TrashNoteInfo, TrashItem } from '../state/records';
export type { TrashNoteInfo, TrashItem };

export const TRASH_LOAD_CONCURRENCY = 8;
export const PERMANENT_DELETE_RETRY_MS = [200, 400] as const;

/** A notebook of the vault as the trash reads it. */
export interface TrashOwner extends NotebookRef {
  fileExtension?: string | null;
}

const entryName = (path: string) => normalizePath(path).slice(normalizePath(path).lastIndexOf('/') + 1);
const keyOf = (nb: NotebookRef): KeyContext => (nb.isEncrypted ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' });
const causeOf = (err: unknown) => messageOf(err);
const toMs = (v: unknown): number | null => {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string') {
    const ms = Date.parse(v);
    return Number.isFinite(ms) ? ms : null;
  }
  return null;
};
const parseJsonList = (text: string | null | undefined): unknown[] | undefined => {
  if (text == null) return undefined;
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
};
const isBlob = (v: unknown): v is EncryptedBlob =>
  !!v && typeof v === 'object' && typeof (v as EncryptedBlob).nonce === 'string' && typeof (v as EncryptedBlob).ciphertext === 'string';

/** The owner notebook of a note entry: its information's notebook, else the one in its name, else the resolved one. */
export function resolveTrashItemNotebookId(item: Pick<TrashItem, 'noteInfo' | 'parsedNotebookId' | 'resolvedNotebookId'>): string | null {
  return item.noteInfo?.notebookId || item.parsedNotebookId || item.resolvedNotebookId || null;
}

function infoFromObject(v: Record<string, unknown>): TrashNoteInfo | null {
  if (typeof v.id !== 'string') return null;
  const info: TrashNoteInfo = {
    id: v.id,
    title: typeof v.title === 'string' ? v.title : '',
    notebookId: typeof v.notebookId === 'string' ? v.notebookId : null,
    updatedAt: toMs(v.updatedAt ?? v.updated),
  };
  if (Array.isArray(v.encryptedResources)) info.encryptedResources = v.encryptedResources;
  if (Array.isArray(v.encryptedResourceFolders)) info.encryptedResourceFolders = v.encryptedResourceFolders;
  return info;
}

function infoFromRow(row: NoteMeta, notebookId: string): TrashNoteInfo {
  const info: TrashNoteInfo = { id: row.id, title: row.title ?? '', notebookId, updatedAt: row.updated_at };
  const resources = parseJsonList(row.encrypted_resources);
  const folders = parseJsonList(row.encrypted_resource_folders);
  if (resources) info.encryptedResources = resources;
  if (folders) info.encryptedResourceFolders = folders;
  return info;
}

async function readTextOrNull(path: string): Promise<string | null> {
  try {
    return await fs.readTextFile(path);
  } catch {
    return null;
  }
}

/** The information file of a trashed note folder: a plain object, a still-encrypted blob, or null. */
async function readNoteinfoFile(folder: string): Promise<Record<string, unknown> | EncryptedBlob | null> {
  for (const path of [joinPath(folder, DATA_DIR, NOTEINFO), joinPath(folder, NOTEINFO)]) {
    const text = await readTextOrNull(path);
    if (text === null) continue;
    try {
      const v: unknown = JSON.parse(text);
      if (v && typeof v === 'object' && !Array.isArray(v)) return v as Record<string, unknown>;
    } catch {
      // unreadable: the next source is tried
    }
  }
  return null;
}

/** The first ".note" file of the data folder, read as a plain note file. */
async function infoFromNoteFile(folder: string): Promise<TrashNoteInfo | null> {
  try {
    const names = (await fs.readDir(joinPath(folder, DATA_DIR))).filter((e) => e.isFile && e.name.endsWith('.note')).map((e) => e.name);
    if (names.length === 0) return null;
    const text = await fs.readTextFile(joinPath(folder, DATA_DIR, names[0]!));
    return infoFromObject(parseNoteFile(text).fields);
  } catch {
    return null;
  }
}

interface OwnerRows {
  nb: TrashOwner;
  /** The owner's trashed rows by note id, so that each entry finds its rows at once. */
  rowsById: ReadonlyMap<string, readonly NoteMeta[]>;
}

function rowsById(rows: readonly NoteMeta[]): Map<string, NoteMeta[]> {
  const map = new Map<string, NoteMeta[]>();
  for (const row of rows) {
    const same = map.get(row.id);
    if (same) same.push(row);
    else map.set(row.id, [row]);
  }
  return map;
}

/** Lists the vault's trash; `unlocked`: the ids of the notebooks whose keys are held. */
export async function loadTrashItems(
  vaultPath: string,
  ownerResolutions: Readonly<Record<string, unknown>>,
  unlocked: ReadonlySet<string>,
  notebooks: readonly TrashOwner[],
): Promise<TrashItem[]> {
  const trash = vaultTrashPath(vaultPath);
  let present: boolean;
  try {
    present = await fs.exists(trash);
  } catch (err) {
    throw new Error(`ゴミ箱の状態を確認できませんでした: ${causeOf(err)}`, { cause: err });
  }
  if (!present) return [];
  let entries;
  try {
    entries = await fs.readDir(trash);
  } catch (err) {
    throw new Error(`ゴミ箱の内容を読み取れませんでした: ${causeOf(err)}`, { cause: err });
  }
  const folders = entries.filter((e) => e.isDirectory && !e.isSymlink).map((e) => ({ name: e.name, parsed: parseTrashEntryName(e.name) }));
  const usable = (nb: TrashOwner) => !nb.isEncrypted || unlocked.has(nb.id);
  const wideSearch = folders.some((f) => f.parsed.kind === 'note' || (f.parsed.kind === 'encrypted-note' && f.parsed.olderFormat));
  const named = new Set(folders.map((f) => f.parsed.notebookFolder).filter((x): x is string => x !== null));
  const searched = notebooks.filter((nb) => usable(nb) && (wideSearch || named.has(entryName(nb.path)) || named.has(nb.id)));
  const owners: OwnerRows[] = (
    await withConcurrency(searched, TRASH_LOAD_CONCURRENCY, async (nb) => {
      await openNotebookDb(nb);
      return { nb, rowsById: rowsById(await notesDbLoadTrashedMeta(nb.path, keyOf(nb))) };
    })
  ).flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
  const byFolder = new Map(notebooks.map((nb) => [entryName(nb.path), nb]));

  const settled = await withConcurrency(folders, TRASH_LOAD_CONCURRENCY, (f) =>
    readEntry(joinPath(trash, f.name), f.parsed, owners, byFolder, ownerResolutions, unlocked),
  );
  const items = settled.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
  return items.sort((a, b) => b.deletedAt - a.deletedAt);
}

async function readEntry(
  trashPath: string,
  parsed: ParsedTrashEntry,
  owners: readonly OwnerRows[],
  byFolder: ReadonlyMap<string, TrashOwner>,
  ownerResolutions: Readonly<Record<string, unknown>>,
  unlocked: ReadonlySet<string>,
): Promise<TrashItem> {
  const encrypted = entryName(trashPath).startsWith('enc_');
  const parsedNotebookId =
    parsed.notebookFolder !== null
      ? (byFolder.get(parsed.notebookFolder)?.id ?? parsed.notebookFolder)
      : parsed.kind === 'notebook'
        ? parsed.originalFolderName
        : null;
  const resolved = typeof ownerResolutions[trashPath] === 'string' ? (ownerResolutions[trashPath] as string) : null;
  const item: TrashItem = {
    trashPath,
    displayName: parsed.originalFolderName,
    originalFolderName: parsed.originalFolderName,
    isNotebook: parsed.kind === 'notebook' || parsed.kind === 'migtemp',
    parsedNotebookId,
    parsedNoteId: parsed.noteId,
    resolvedNotebookId: resolved,
    deletedAt: parsed.deletedAt,
    encrypted,
    isMigtemp: parsed.kind === 'migtemp',
  };
  if (item.isNotebook) {
    const info = await readNotebookInfoFile(trashPath).catch(() => null);
    if (info) {
      const enc = info.encryption !== null && typeof info.encryption === 'object';
      const name = enc ? info.mask_name : info.name;
      if (typeof name === 'string' && name !== '') item.displayName = name;
      else if (enc) item.displayName = LOCK_EMOJI;
    }
    return item;
  }
  const matches = owners.flatMap((o) =>
    o.nb.isEncrypted === encrypted && (parsedNotebookId === null || o.nb.id === parsedNotebookId)
      ? ((parsed.noteId !== null && o.rowsById.get(parsed.noteId)) || [])
          .filter((r) => !encrypted || r.encrypted_resources !== null)
          .map((row) => ({ nb: o.nb, row }))
      : [],
  );
  if (matches.length === 1) {
    item.noteInfo = infoFromRow(matches[0]!.row, matches[0]!.nb.id);
    item.resolvedNotebookId ??= matches[0]!.nb.id;
  } else {
    const file = await readNoteinfoFile(trashPath);
    if (file && !isBlob(file)) item.noteInfo = infoFromObject(file) ?? undefined;
    else if (file && isBlob(file) && encrypted) {
      const owner = resolveTrashItemNotebookId(item);
      if (owner && unlocked.has(owner)) {
        try {
          item.noteInfo = infoFromObject(JSON.parse(await decryptNoteData(file, owner)) as Record<string, unknown>) ?? undefined;
        } catch {
          // a key that does not open it leaves the entry unnamed
        }
      }
    }
    if (!item.noteInfo && !encrypted) item.noteInfo = (await infoFromNoteFile(trashPath)) ?? undefined;
  }
  if (item.noteInfo?.title) item.displayName = item.noteInfo.title;
  return item;
}

/**
 * Takes the information off encrypted note entries whose owner is locked (and, with
 * `includeUnknownOwner`, off those whose owner is unknown); they show their folder name.
 */
export function maskTrashItemsForLockedNotebooks(
  items: readonly TrashItem[],
  unlocked: ReadonlySet<string>,
  options: { includeUnknownOwner?: boolean } = {},
): TrashItem[] {
  return items.map((item) => {
    if (item.isNotebook || !item.encrypted || !item.noteInfo) return item;
    const owner = resolveTrashItemNotebookId(item);
    const hide = owner ? !unlocked.has(owner) : options.includeUnknownOwner === true;
    if (!hide) return item;
    const { noteInfo: _hidden, ...rest } = item;
    return { ...rest, displayName: item.originalFolderName };
  });
}

/**
 * Renames older-format encrypted entries whose owner is now known to the current format
 * (notebook folder in the name); answers the owners found by the entries' paths and the
 * renames made (old path to new path).
 */
export async function resolveEncryptedTrashOwnership(
  items: readonly TrashItem[],
  notebooks: readonly TrashOwner[],
): Promise<{ owners: Record<string, string>; renamed: Record<string, string> }> {
  const owners: Record<string, string> = {};
  const renamed: Record<string, string> = {};
  for (const item of items) {
    if (!item.encrypted || item.isNotebook || item.parsedNotebookId !== null) continue;
    const ownerId = resolveTrashItemNotebookId(item);
    const nb = ownerId ? notebooks.find((n) => n.id === ownerId) : undefined;
    if (!nb) continue;
    const oldName = entryName(item.trashPath);
    const newName = `enc_${entryName(nb.path)}_${oldName.slice('enc_'.length)}`;
    const reparsed = parseTrashEntryName(newName);
    const before = parseTrashEntryName(oldName);
    owners[item.trashPath] = nb.id;
    if (reparsed.noteId !== before.noteId || reparsed.deletedAt !== before.deletedAt || reparsed.notebookFolder !== entryName(nb.path))
      continue;
    const target = joinPath(item.trashPath.slice(0, item.trashPath.length - oldName.length), newName);
    try {
      if (await fs.exists(target)) continue;
      await fs.rename(item.trashPath, target);
      delete owners[item.trashPath];
      owners[target] = nb.id;
      renamed[item.trashPath] = target;
    } catch {
      // the entry keeps its older name and is resolved again next time
    }
  }
  return { owners, renamed };
}

// ---- Restoring a note

const RESTORE = 'restoreNoteFromTrash: ';
export const RESTORE_MIGTEMP_TEXT = `${RESTORE}暗号化変換の作業データは復元できません（完全削除のみ可能です）`;
export const RESTORE_NEEDS_KEY_TEXT = `${RESTORE}暗号化ノートの復元にはノートブックの解錠が必要です（データはゴミ箱に保持されています）`;
export const RESTORE_ENCRYPTED_IN_PLAIN_TEXT = `${RESTORE}平文のノートブックに暗号化された本文が見つかったため復元を中止しました（データはゴミ箱に保持されています）`;
export const RESTORE_BACK_IN_TRASH_TEXT = `${RESTORE}DB再登録に失敗したためゴミ箱へ復帰しました: `;

export interface RestoredNote {
  noteId: string;
  path: string;
  shardNum: number;
}

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const jsonOrNull = (v: unknown): string | null => (v === undefined || v === null ? null : JSON.stringify(v));

/** The body kept in the folder's own body file. */
async function folderBody(folder: string, nb: TrashNotebook): Promise<{ body: string | null; fields: Record<string, unknown> }> {
  if (nb.isEncrypted) return { body: await readEncryptedNoteContent(folder, nb.id, encryptedExtOf(nb)).catch(() => null), fields: {} };
  for (const path of [joinPath(folder, DATA_DIR, PLAIN_NOTE_FILE), joinPath(folder, PLAIN_NOTE_FILE)]) {
    const text = await readTextOrNull(path);
    if (text === null) continue;
    try {
      if (isBlob(JSON.parse(text))) throw new Error(RESTORE_ENCRYPTED_IN_PLAIN_TEXT);
    } catch (err) {
      if (err instanceof Error && err.message === RESTORE_ENCRYPTED_IN_PLAIN_TEXT) throw err;
    }
    const parsed = parseNoteFile(text);
    return { body: parsed.body, fields: parsed.fields };
  }
  return { body: null, fields: {} };
}

async function newestHistoryBody(folder: string, nb: TrashNotebook): Promise<string | null> {
  for (const h of await listHistory(folder)) {
    try {
      const body = await readHistoryBody(h.path, nb.isEncrypted ? nb.id : null);
      if (isMeaningfulBody(body)) return body;
    } catch {
      // an unreadable copy is passed over
    }
  }
  return null;
}

async function decryptedNoteinfo(folder: string, nb: TrashNotebook): Promise<Record<string, unknown>> {
  const file = await readNoteinfoFile(folder);
  if (!file) return {};
  if (!isBlob(file)) return file;
  if (!nb.isEncrypted) return {};
  try {
    const v: unknown = JSON.parse(await decryptNoteData(file, nb.id));
    return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** The row a restored note is written with: the trashed row's fields first, then the information file's. */
function restoredRow(
  id: string,
  shardNum: number,
  content: string,
  trashed: NoteMeta | null,
  info: Record<string, unknown>,
  file: Record<string, unknown>,
  now: number,
): NoteRow {
  const listText = (v: unknown) => (Array.isArray(v) && v.length > 0 ? JSON.stringify(v) : null);
  const tags =
    trashed?.tags ?? (Array.isArray(info.tags) ? JSON.stringify(info.tags) : Array.isArray(file.tags) ? JSON.stringify(file.tags) : '[]');
  const row: NoteRow = {
    id,
    title: trashed?.title ?? str(info.title) ?? str(file.title) ?? '',
    content,
    tags,
    theme: trashed?.theme || str(info.theme) || str(file.theme) || 'default',
    is_pinned: trashed ? trashed.is_pinned === true : info.isPinned === true || file.isPinned === true,
    folio_id: trashed?.folio_id ?? null,
    sort_order: trashed?.sort_order ?? null,
    thumbnail_src: trashed?.thumbnail_src ?? str(info.thumbnailSrc),
    created_at: trashed?.created_at ?? toMs(info.createdAt) ?? toMs(file.created) ?? now,
    updated_at: trashed?.updated_at ?? toMs(info.updatedAt) ?? toMs(file.updated) ?? now,
    shard_num: shardNum,
    member_folio_ids: trashed?.member_folio_ids ?? listText(info.memberFolioIds),
    line_spacing: trashed?.line_spacing ?? str(info.lineSpacing),
    is_liked: trashed?.is_liked ?? (info.isLiked === true ? true : null),
    is_bookmarked: trashed?.is_bookmarked ?? (info.isBookmarked === true ? true : null),
    label_ids: trashed?.label_ids ?? listText(info.labelIds),
    facet_values:
      trashed?.facet_values ?? (info.facetValues && typeof info.facetValues === 'object' ? JSON.stringify(info.facetValues) : null),
    diary_pinned_at: trashed?.diary_pinned_at ?? str(info.diaryPinnedAt),
    scheduled_at: trashed?.scheduled_at ?? str(info.scheduledAt),
    thumbnail_resource_id: trashed?.thumbnail_resource_id ?? str(info.thumbnailResourceId),
    thumbnail_mime: trashed?.thumbnail_mime ?? str(info.thumbnailMime),
  };
  return row;
}

/** Gives a trashed note back to `nb` in its current shard; the folder returns to the trash when the row cannot be written. */
export async function restoreNoteFromTrash(trashPath: string, nb: TrashNotebook): Promise<RestoredNote> {
  const parsed = parseTrashEntryName(entryName(trashPath));
  if (parsed.kind === 'migtemp' || parsed.kind === 'notebook') throw new Error(RESTORE_MIGTEMP_TEXT);
  const encrypted = parsed.kind === 'encrypted-note';
  if (encrypted && (!nb.isEncrypted || !nb.unlocked)) throw new Error(RESTORE_NEEDS_KEY_TEXT);
  const targetFolder = entryName(nb.path);
  if (parsed.notebookFolder !== null && parsed.notebookFolder !== targetFolder) {
    throw new Error(`${RESTORE}復元先ノートブックが一致しません（エントリ=${parsed.notebookFolder} / 指定=${targetFolder}）`);
  }
  const oldId = parsed.noteId ?? parsed.originalFolderName;
  const key = keyOf(nb);
  await openNotebookDb(nb);
  const shardNum = await resolveActiveShardNum(nb.path);
  const existing = await notesDbLoadNoteMeta(nb.path, { noteId: oldId }, key).catch(() => null);
  const trashedRows = await notesDbLoadTrashedMeta(nb.path, key).catch(() => [] as NoteMeta[]);
  const trashed = trashedRows.find((r) => r.id === oldId) ?? null;
  const live = existing !== null && existing.trashed_at == null;
  const taken = live || (await fs.exists(joinPath(nb.path, shardFolderName(shardNum), oldId)).catch(() => true));
  const id = taken ? await drawNoteId(nb.path, shardNum) : oldId;

  const stored = trashed ? await notesDbLoadNoteContent(nb.path, { noteId: oldId }, key).catch(() => null) : null;
  const fromFile = await folderBody(trashPath, nb);
  let content = isMeaningfulBody(stored) ? stored : (fromFile.body ?? stored ?? '');
  if (!isMeaningfulBody(content)) content = (await newestHistoryBody(trashPath, nb)) ?? content;
  const info = await decryptedNoteinfo(trashPath, nb);
  const now = sessionNow();
  const row = restoredRow(id, shardNum, content, trashed, info, fromFile.fields, now);
  const resources = trashed?.encrypted_resources ?? jsonOrNull(info.encryptedResources);
  const resourceFolders = trashed?.encrypted_resource_folders ?? jsonOrNull(info.encryptedResourceFolders);
  if (nb.isEncrypted && !row.thumbnail_resource_id) {
    const thumb = encryptedThumbnailOf(content, (parseJsonList(resources) ?? []) as EncryptedResourceEntry[]);
    if (thumb) Object.assign(row, { thumbnail_resource_id: thumb.resourceId, thumbnail_mime: thumb.mime });
  }

  const shard = joinPath(nb.path, shardFolderName(shardNum));
  await fs.mkdir(shard, { recursive: true });
  const dest = joinPath(shard, id);
  await renameWithTrashRetry(trashPath, dest);
  try {
    await notesDbUpsertNote(nb.path, { row }, key);
    recordMetaIndexRow(nb.path, nb.isEncrypted, row, nb.isEncrypted ? nb.id : null);
    if (nb.isEncrypted)
      await notesDbUpdateEncryptedResources(
        nb.path,
        { noteId: id, encryptedResources: resources, encryptedResourceFolders: resourceFolders },
        key,
      );
    await notesDbSetNoteTrashed(nb.path, id, null, shardNum, key);
    if (id !== oldId && trashed) await notesDbDeleteTrashedNote(nb.path, oldId, key);
  } catch (err) {
    try {
      await renameWithTrashRetry(dest, trashPath);
    } catch {
      throw new Error(`${RESTORE}復元に失敗し、ノートは ${dest} に残存しています（ゴミ箱への復帰にも失敗）: ${causeOf(err)}`);
    }
    throw new Error(`${RESTORE_BACK_IN_TRASH_TEXT}${causeOf(err)}`, { cause: err });
  }
  markNoteCountDirty(nb.path);
  if (!nb.isEncrypted && id !== oldId) {
    const fields = {
      id,
      title: row.title,
      created: isoFromMs(row.created_at),
      updated: isoFromMs(row.updated_at),
      tags: JSON.parse(row.tags) as unknown,
      theme: row.theme,
      isPinned: row.is_pinned,
    };
    await fs.writeTextFile(joinPath(dest, DATA_DIR, PLAIN_NOTE_FILE), serializeNoteFile(fields, content)).catch(() => undefined);
  }
  const meta = await notesDbLoadNoteMeta(nb.path, { noteId: id }, key).catch(() => null);
  if (meta)
    await writeNoteinfo(nb, dest, noteinfoFromMeta(meta, nb)).catch((err: unknown) =>
      console.warn('[trash] note information not rewritten:', err),
    );
  return { noteId: id, path: dest, shardNum };
}

// ---- Restoring a notebook

export const RESTORE_NOTEBOOK_MIGTEMP_TEXT = 'restoreNotebookFromTrash: 暗号化変換の作業データは復元できません（完全削除のみ可能です）';

/** Gives a trashed notebook folder back to the vault and appends it to the order. */
export async function restoreNotebookFromTrash(trashPath: string, vaultPath: string, name: string): Promise<Notebook> {
  const parsed = parseTrashEntryName(entryName(trashPath));
  if (parsed.kind === 'migtemp') throw new Error(RESTORE_NOTEBOOK_MIGTEMP_TEXT);
  let folder = parsed.originalFolderName;
  const wanted = folder !== '' && !folder.startsWith('.') && !folder.includes('/');
  if (!wanted || (await fs.exists(joinPath(vaultPath, folder)))) folder = await generateUniqueNotebookFolderId(vaultPath);
  const dest = joinPath(vaultPath, folder);
  await renameWithTrashRetry(trashPath, dest);
  const info =
    (await mutateNotebookInfoLocked(dest, (current) => {
      const encryptedInfo = current.encryption !== null && typeof current.encryption === 'object';
      const next: Record<string, unknown> = { ...current, id: folder };
      if (!encryptedInfo && name.trim() !== '') next.name = name;
      return current.id === folder && (encryptedInfo || name.trim() === '' || current.name === name) ? null : next;
    }).catch(() => null)) ??
    (await readNotebookInfoFile(dest).catch(() => null)) ??
    {};
  await appendOpLog('RESTORE_NOTEBOOK', '', { id: folder });
  try {
    await updateManifestOrder(vaultPath, (order) => (order.includes(folder) ? null : [...order, folder]));
  } catch (err) {
    if (!(err instanceof ManifestReadError)) throw err;
    await appendOpLog('RESTORE_NOTEBOOK_MANIFEST_SKIPPED', `reason=${err.reason}`);
  }
  const encryption =
    info.encryption !== null && typeof info.encryption === 'object' && !Array.isArray(info.encryption)
      ? (info.encryption as Record<string, unknown>)
      : undefined;
  const stored = str(info.name);
  const nb: Notebook = {
    id: folder,
    name: encryption ? (str(info.mask_name) ?? LOCK_EMOJI) : name.trim() !== '' ? name : (stored ?? ''),
    emoji: encryption ? (str(info.mask_emoji) ?? LOCK_EMOJI) : (str(info.emoji) ?? DEFAULT_NOTEBOOK_EMOJI),
    coverColor: str(info.coverColor) ?? DEFAULT_COVER_COLOR,
    theme: encryption ? 'default' : (str(info.theme) ?? 'default'),
    isLocked: encryption !== undefined,
    noteCount: 0,
    path: dest,
  };
  if (encryption) nb.encryption = encryption;
  return nb;
}

// ---- Deleting for good

export const PERMANENT_DELETE_BLOCKED_TEXT = '安全ガード: ゴミ箱外のパスを削除しようとしました: ';

const isSharingRefusal = (err: unknown) => isRetryableRenameError(err);

/**
 * Deletes one trash entry for good. Only a direct child of the vault's own trash folder (which
 * must itself be a real folder, not a link) is touched; an absent entry is skipped.
 */
export async function permanentlyDeleteFromTrash(vaultPath: string, trashPath: string): Promise<'deleted' | 'absent'> {
  const trash = vaultTrashPath(vaultPath);
  const trashIsFolder = await fs
    .lstat(trash)
    .then((s) => s.isDirectory && !s.isSymlink)
    .catch(() => false);
  if (!isPermanentDeletePathAllowed(vaultPath, trashPath) || !trashIsFolder) {
    await appendOpLog('PERMANENT_DELETE_BLOCKED', '', { path: trashPath });
    throw new Error(`${PERMANENT_DELETE_BLOCKED_TEXT}${trashPath}`);
  }
  const present = await fs
    .lstat(trashPath)
    .then(() => true)
    .catch(() => false);
  if (!present) {
    await appendOpLog('PERMANENT_DELETE_SKIPPED', 'absent', { path: trashPath });
    return 'absent';
  }
  for (let attempt = 0; ; attempt++) {
    try {
      // The back end opens the trash folder and removes the entry's tree through it, never following a link.
      await fs.removeTree(trash, trashPath);
      return 'deleted';
    } catch (err) {
      if (attempt >= PERMANENT_DELETE_RETRY_MS.length || !isSharingRefusal(err)) throw err;
      await sessionSleep(PERMANENT_DELETE_RETRY_MS[attempt]!);
    }
  }
}
