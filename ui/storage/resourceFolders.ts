// Operations on a note's resources beyond adding them: folders, moves, the trash, name
// collisions, the rename of a freshly inserted resource, and the rebuild of a lost list
// from the files on disk. Every path is confined to the note's own folders.

import { fs } from '../client/shell';
import { errorText, splitSafeRelativePath } from '../client/errors';
import { generateShortId, joinPath, normalizePath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import {
  TRASH_FOLDER,
  encryptedResourcePath,
  isRootFolder,
  isThumbnailFileName,
  noteDataDir,
  resShardNumberOf,
  resourceFolderKey,
  resourceIdOfFileName,
  thumbnailPathFor,
  uniquifyEncryptedResourceName,
} from './resourcePaths';
import {
  _readEncryptedResourcesForMerge,
  normalizeResourceFolders,
  resourceFilesOnDisk,
  saveEncryptedNoteResources,
  updateEncryptedResourcesMirror,
} from './resourceList';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry, ResourceNote } from './resourceTypes';

export const INVALID_FOLDER_NAME_TEXT = '無効なフォルダ名';
export const FOLDER_NOT_EMPTY_TEXT = 'フォルダ内にファイルまたはサブフォルダがあるため削除できません。空にしてから削除してください。';

type Lists = { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] };
const listsOf = (note: ResourceNote): Lists => ({
  resources: [...(note.encryptedResources ?? [])],
  resourceFolders: [...(note.encryptedResourceFolders ?? [])],
});
const isTrashed = (folder: string | undefined) =>
  !!folder && (resourceFolderKey(folder) === TRASH_FOLDER || resourceFolderKey(folder).startsWith(`${TRASH_FOLDER}/`));

/** A folder name with the characters no file system takes replaced, or the reason it is refused. */
export function sanitizeFolderName(name: string): string {
  const clean = name.replace(/[\\/:*?"<>|]/g, '_').trim();
  if (clean === '') throw new Error(INVALID_FOLDER_NAME_TEXT);
  if (clean.toLowerCase() === '.trash') throw new Error('reserved_folder_name');
  if (clean === '.' || clean === '..' || clean.includes('\0')) throw new Error('invalid_folder_name');
  return clean;
}

/** A new virtual folder under `parentPath` (the root when empty); the caller writes the list. */
export function createEncryptedResourceFolder(
  note: ResourceNote,
  parentPath: string | null | undefined,
  name: string,
): EncryptedResourceFolderEntry {
  const clean = sanitizeFolderName(name);
  const folders = note.encryptedResourceFolders ?? [];
  let parent: EncryptedResourceFolderEntry | null = null;
  if (!isRootFolder(parentPath)) {
    parent = folders.find((f) => resourceFolderKey(f.path) === resourceFolderKey(parentPath)) ?? null;
    if (!parent) throw new Error('invalid_folder_name');
  }
  const path = `${parent ? normalizePath(parent.path) : ''}/${clean}`;
  if (folders.some((f) => resourceFolderKey(f.path) === resourceFolderKey(path))) throw new Error('folder_already_exists');
  return { id: generateShortId(8), name: clean, path, parent: parent?.id ?? null, diskName: '' };
}

// A path below a plain note's `resources` folder, or an error for one that leaves it.
function plainPath(noteFolder: string, rel: string): string {
  const parts = splitSafeRelativePath(rel);
  if (parts === null) throw new Error('invalid-path');
  return joinPath(noteFolder, 'resources', ...parts);
}

/** A disk folder in a plain note's `resources`. */
export async function createResourceFolder(noteFolder: string, parentRel: string, name: string): Promise<string> {
  const path = joinPath(plainPath(noteFolder, parentRel), sanitizeFolderName(name));
  if (await fs.exists(path)) throw new Error('folder_already_exists');
  await fs.mkdir(path, { recursive: true });
  return path;
}

export async function deletePlainResource(noteFolder: string, rel: string): Promise<void> {
  await fs.remove(plainPath(noteFolder, rel));
}

/** Removes an empty folder of a plain note's `resources`. */
export async function deletePlainResourceFolder(noteFolder: string, rel: string): Promise<void> {
  const path = plainPath(noteFolder, rel);
  if (rel === '' || (await fs.readDir(path)).length > 0) throw new Error(FOLDER_NOT_EMPTY_TEXT);
  await fs.remove(path);
}

/** Moves a file of a plain note's `resources` into another of its folders. */
export async function moveResource(noteFolder: string, rel: string, targetFolderRel: string): Promise<string> {
  const from = plainPath(noteFolder, rel);
  const to = joinPath(plainPath(noteFolder, targetFolderRel), from.slice(from.lastIndexOf('/') + 1));
  if (to === from) return to;
  if (await fs.exists(to)) throw new Error('target_exists');
  await fs.rename(from, to);
  return to;
}

/** The name a resource takes in a folder: its own when free there, else a unique one. */
export function nameForPlacement(
  entry: EncryptedResourceEntry,
  folder: string | undefined,
  resources: readonly EncryptedResourceEntry[],
): string {
  return uniquifyEncryptedResourceName(
    entry.name,
    folder,
    resources.filter((r) => r.id !== entry.id),
  );
}

// Moves the resource's file (and thumbnail) when its place on disk changes with the entry.
async function moveFileWith(
  note: ResourceNote,
  before: EncryptedResourceEntry,
  after: EncryptedResourceEntry,
  folders: readonly EncryptedResourceFolderEntry[],
  ext: string,
): Promise<void> {
  const from = encryptedResourcePath(note.folderPath, before, folders, ext);
  const to = encryptedResourcePath(note.folderPath, after, folders, ext);
  if (from === to) return;
  await fs.mkdir(to.slice(0, to.lastIndexOf('/')), { recursive: true });
  await fs.rename(from, to);
  await fs.rename(thumbnailPathFor(from, ext), thumbnailPathFor(to, ext)).catch(() => undefined);
}

function replaceEntry(lists: Lists, entry: EncryptedResourceEntry): Lists {
  return { ...lists, resources: lists.resources.map((r) => (r.id === entry.id ? entry : r)) };
}

function findEntry(lists: Lists, id: string): EncryptedResourceEntry {
  const e = lists.resources.find((r) => r.id === id);
  if (!e) throw new Error('resource_not_found');
  return e;
}

const placed = (entry: EncryptedResourceEntry, folder: string | undefined): EncryptedResourceEntry => {
  const out: EncryptedResourceEntry = { ...entry, updatedAt: new Date().toISOString() };
  if (isRootFolder(folder)) delete out.folder;
  else out.folder = normalizePath(folder!);
  return out;
};

export async function moveEncryptedResourceToFolder(
  note: ResourceNote,
  resourceId: string,
  targetFolder: string | undefined,
  ext: string,
  options: { rename?: boolean } = {},
): Promise<Lists> {
  const lists = listsOf(note);
  const entry = findEntry(lists, resourceId);
  let next = placed(entry, targetFolder);
  if (options.rename) next = { ...next, name: nameForPlacement(entry, next.folder, lists.resources) };
  await moveFileWith(note, entry, next, lists.resourceFolders, ext);
  return replaceEntry(lists, next);
}

export async function moveEncryptedResourceToTrash(
  note: ResourceNote,
  resourceId: string,
  ext: string,
  thumbnailResourceId?: string | null,
): Promise<Lists> {
  const lists = listsOf(note);
  const entry = findEntry(lists, resourceId);
  if (isTrashed(entry.folder)) return lists;
  const next: EncryptedResourceEntry = { ...placed(entry, TRASH_FOLDER), trashedFrom: entry.folder ?? '/' };
  if (thumbnailResourceId === resourceId) next.wasThumbnail = true;
  await moveFileWith(note, entry, next, lists.resourceFolders, ext);
  return replaceEntry(lists, next);
}

export async function restoreEncryptedResourceFromTrash(
  note: ResourceNote,
  resourceId: string,
  ext: string,
  options: { rename?: boolean } = {},
): Promise<Lists> {
  const lists = listsOf(note);
  const entry = findEntry(lists, resourceId);
  const from = entry.trashedFrom;
  const exists = !isRootFolder(from) && lists.resourceFolders.some((f) => resourceFolderKey(f.path) === resourceFolderKey(from));
  let next = placed(entry, exists ? from : undefined);
  delete next.trashedFrom;
  delete next.wasThumbnail;
  if (options.rename) next = { ...next, name: nameForPlacement(entry, next.folder, lists.resources) };
  await moveFileWith(note, entry, next, lists.resourceFolders, ext);
  return replaceEntry(lists, next);
}

export const dedupeResourceFolders = (folders: readonly EncryptedResourceFolderEntry[]) => normalizeResourceFolders(folders);

/** Folders whose disk folder is gone lose their disk name. */
export async function clearStaleFolderDiskNames(
  noteFolder: string,
  folders: readonly EncryptedResourceFolderEntry[],
): Promise<EncryptedResourceFolderEntry[]> {
  const data = noteDataDir(noteFolder);
  const out: EncryptedResourceFolderEntry[] = [];
  for (const f of folders) {
    if (!f.diskName) {
      out.push(f);
      continue;
    }
    const safe = splitSafeRelativePath(f.diskName);
    const present = safe !== null && safe.length === 1 && (await fs.exists(joinPath(data, f.diskName)).catch(() => true));
    out.push(present ? f : { ...f, diskName: '' });
  }
  return out;
}

// ---- Name collisions

export interface NameCollisionGroups {
  /** Names shared (ignoring case) by more than one resource of a folder. */
  collisions: EncryptedResourceEntry[][];
  /** The same exact name in one folder. */
  strictGroups: EncryptedResourceEntry[][];
  /** Names differing only in letter case. */
  caseVariantGroups: EncryptedResourceEntry[][];
  /** Entries whose folder value is neither absent nor a text: left alone. */
  skipped: EncryptedResourceEntry[];
}

export function groupResourceNameCollisions(resources: readonly EncryptedResourceEntry[]): NameCollisionGroups {
  const out: NameCollisionGroups = { collisions: [], strictGroups: [], caseVariantGroups: [], skipped: [] };
  const byKey = new Map<string, EncryptedResourceEntry[]>();
  for (const r of resources) {
    if (r.folder !== undefined && typeof r.folder !== 'string') {
      out.skipped.push(r);
      continue;
    }
    const key = `${resourceFolderKey(r.folder)}\n${String(r.name).toLowerCase()}`;
    byKey.set(key, [...(byKey.get(key) ?? []), r]);
  }
  for (const group of byKey.values()) {
    if (group.length < 2) continue;
    out.collisions.push(group);
    const exact = new Map<string, EncryptedResourceEntry[]>();
    for (const r of group) exact.set(r.name, [...(exact.get(r.name) ?? []), r]);
    for (const g of exact.values()) if (g.length > 1) out.strictGroups.push(g);
    if (exact.size > 1) out.caseVariantGroups.push(group);
  }
  return out;
}

export type CollisionFixOutcome =
  | { ok: true; renamed: number; lists: Lists }
  | { ok: false; reason: 'read-failed' | 'save-failed' | 'db-update-failed' };

/** Keeps one resource per strict group (the note's thumbnail when in it) and renames the others. */
export async function resolveNameCollisionsForNote(
  noteFolder: string,
  ext: string,
  notebookId: string,
  mirror: { notebookPath: string; noteId: string },
  thumbnailResourceId?: string | null,
): Promise<CollisionFixOutcome> {
  const read = await _readEncryptedResourcesForMerge(noteFolder, ext, notebookId);
  if (!read.ok) {
    void appendOpLog('NAME_COLLISION_READ_FAIL', `reason=${read.reason}`, { id: mirror.noteId });
    return { ok: false, reason: 'read-failed' };
  }
  let saved;
  try {
    saved = await saveEncryptedNoteResources(noteFolder, [], [], ext, notebookId, {
      mutate: (current) => {
        const resources = [...current.resources];
        let renamed = 0;
        for (const group of groupResourceNameCollisions(resources).strictGroups) {
          const keep = group.find((r) => r.id === thumbnailResourceId) ?? group[0];
          for (const r of group) {
            if (r === keep) continue;
            const i = resources.findIndex((x) => x.id === r.id);
            resources[i] = { ...r, name: uniquifyEncryptedResourceName(r.name, r.folder, resources), updatedAt: new Date().toISOString() };
            renamed++;
          }
        }
        return { resources, resourceFolders: current.resourceFolders, info: renamed };
      },
    });
  } catch (err) {
    void appendOpLog('NAME_COLLISION_SAVE_FAIL', errorText(err), { id: mirror.noteId });
    return { ok: false, reason: 'save-failed' };
  }
  const m = await updateEncryptedResourcesMirror(mirror.notebookPath, mirror.noteId, noteFolder, saved);
  if (!m.ok) {
    void appendOpLog('NAME_COLLISION_DB_FAIL', m.error ?? '', { id: mirror.noteId });
    return { ok: false, reason: 'db-update-failed' };
  }
  return { ok: true, renamed: saved.info as number, lists: m.view ?? saved };
}

export interface NoteCollisionReport {
  noteId: string;
  noteFolder: string;
  groups: NameCollisionGroups;
}

/** The collisions of every listed note folder of a notebook. */
export async function scanNameCollisionResources(
  notes: readonly { noteId: string; noteFolder: string }[],
  ext: string,
  notebookId: string,
): Promise<NoteCollisionReport[]> {
  const out: NoteCollisionReport[] = [];
  for (const n of notes) {
    const read = await _readEncryptedResourcesForMerge(n.noteFolder, ext, notebookId);
    if (!read.ok) continue;
    const groups = groupResourceNameCollisions(read.resources);
    if (groups.collisions.length > 0) out.push({ ...n, groups });
  }
  return out;
}

export async function resolveAllNameCollisions(
  notebookPath: string,
  reports: readonly NoteCollisionReport[],
  ext: string,
  notebookId: string,
): Promise<CollisionFixOutcome[]> {
  const out: CollisionFixOutcome[] = [];
  for (const r of reports) out.push(await resolveNameCollisionsForNote(r.noteFolder, ext, notebookId, { notebookPath, noteId: r.noteId }));
  return out;
}

// ---- Insert rename

export class InsertRenameNoopError extends Error {
  constructor() {
    super('INSERT_RENAME_NOOP');
    this.name = 'InsertRenameNoopError';
  }
}

/** The unique name a just-inserted resource takes so that its reference reaches it. */
export function insertRenameNameFor(entry: EncryptedResourceEntry, resources: readonly EncryptedResourceEntry[]): string {
  return nameForPlacement(entry, entry.folder, resources);
}

// The resource a reference by name and folder reaches: the first listed of that name there.
function winnerFor(resources: readonly EncryptedResourceEntry[], entry: EncryptedResourceEntry): EncryptedResourceEntry | undefined {
  const key = resourceFolderKey(entry.folder);
  const name = entry.name.toLowerCase();
  return resources.find((r) => resourceFolderKey(r.folder) === key && r.name.toLowerCase() === name);
}

/**
 * Renames a just-inserted resource shadowed by another of the same name and folder, under
 * the list lock; `expectedWinnerId` is the resource its reference reaches now.
 */
export async function renameEncryptedResourceForInsert(
  noteFolder: string,
  ext: string,
  notebookId: string,
  resourceId: string,
  expectedWinnerId: string,
  mirror: { notebookPath: string; noteId: string; columnWritesAllowed: boolean },
): Promise<Lists & { name: string }> {
  const saved = await saveEncryptedNoteResources(noteFolder, [], [], ext, notebookId, {
    mutate: (current) => {
      if (current.source !== 'dat' || current.hasUnknownKeys) throw new InsertRenameNoopError();
      const entry = current.resources.find((r) => r.id === resourceId);
      if (!entry || isTrashed(entry.folder)) throw new InsertRenameNoopError();
      const winner = winnerFor(current.resources, entry);
      if (!winner || winner.id === resourceId || winner.id !== expectedWinnerId) throw new InsertRenameNoopError();
      const name = insertRenameNameFor(entry, current.resources);
      return {
        resources: current.resources.map((r) => (r.id === resourceId ? { ...r, name } : r)),
        resourceFolders: current.resourceFolders,
        info: name,
      };
    },
  });
  if (mirror.columnWritesAllowed) await updateEncryptedResourcesMirror(mirror.notebookPath, mirror.noteId, noteFolder, saved);
  else void appendOpLog('RESOURCE_META_SYNC_FAIL', 'skipped: insert rename column write not allowed', { id: mirror.noteId });
  return { resources: saved.resources, resourceFolders: saved.resourceFolders, name: saved.info as string };
}

// ---- Rebuild from disk

const SKIPPED_FILES = new Set(['thumbs.db', '.ds_store', 'desktop.ini']);
const NAMED_FOLDER = /^[A-Za-z0-9_-]{6,12}$/;

/** A list rebuilt from the note's files: named folders become "復元フォルダ <n>", files resources. */
export async function recoverResourcesFromDisk(noteFolder: string, ext: string): Promise<Lists> {
  const data = noteDataDir(noteFolder);
  const out: Lists = { resources: [], resourceFolders: [] };
  const now = new Date().toISOString();
  let n = 0;
  const addFiles = async (dir: string, folder: EncryptedResourceFolderEntry | null, shard: number | null) => {
    const entries = await fs.readDir(dir);
    const names = new Set(entries.map((e) => e.name));
    for (const e of entries) {
      const lower = e.name.toLowerCase();
      if (!e.isFile || lower.endsWith('.tmp') || SKIPPED_FILES.has(lower) || isThumbnailFileName(e.name, ext)) continue;
      const id = resourceIdOfFileName(e.name, ext);
      if (id === null) continue;
      const thumb = thumbnailPathFor(e.name, ext);
      const entry: EncryptedResourceEntry = {
        id,
        name: id,
        mimeType: names.has(thumb) ? 'image/jpeg' : 'application/octet-stream',
        size: 0,
        createdAt: now,
        updatedAt: now,
      };
      if (shard !== null) entry.resShardNum = shard;
      if (folder) entry.folder = folder.path;
      out.resources.push(entry);
    }
    return entries;
  };
  const walkNamed = async (dir: string, parent: EncryptedResourceFolderEntry | null, depth: number) => {
    const entries = await addFiles(dir, parent, null);
    if (depth >= 3) return;
    for (const e of entries) {
      if (!e.isDirectory || !NAMED_FOLDER.test(e.name) || resShardNumberOf(e.name) !== null) continue;
      const name = `復元フォルダ ${++n}`;
      const folder: EncryptedResourceFolderEntry = {
        id: generateShortId(8),
        name,
        path: `${parent ? parent.path : ''}/${name}`,
        parent: parent?.id ?? null,
        diskName: e.name,
      };
      out.resourceFolders.push(folder);
      await walkNamed(joinPath(dir, e.name), folder, depth + 1);
    }
  };
  for (const e of await fs.readDir(data)) {
    if (!e.isDirectory) continue;
    const shard = resShardNumberOf(e.name);
    if (shard !== null || e.name.length === 2) await addFiles(joinPath(data, e.name), null, shard);
    else if (NAMED_FOLDER.test(e.name)) {
      const name = `復元フォルダ ${++n}`;
      const folder: EncryptedResourceFolderEntry = { id: generateShortId(8), name, path: `/${name}`, parent: null, diskName: e.name };
      out.resourceFolders.push(folder);
      await walkNamed(joinPath(data, e.name), folder, 1);
    }
  }
  return out;
}

/** The note's resource files on disk by id (null when the listing was incomplete). */
export const scanNoteResourceBodies = resourceFilesOnDisk;

/** Adds the resources and folders found on disk that the list lacks, and mirrors the result. */
export async function rescanEncryptedResourcesFromDisk(
  noteFolder: string,
  ext: string,
  notebookId: string,
  mirror: { notebookPath: string; noteId: string },
): Promise<Lists> {
  try {
    const found = await recoverResourcesFromDisk(noteFolder, ext);
    const saved = await saveEncryptedNoteResources(noteFolder, [], [], ext, notebookId, {
      mutate: (current) => {
        const ids = new Set(current.resources.map((r) => r.id));
        // A disk folder the list already names keeps its listed folder.
        const byDisk = new Map(current.resourceFolders.filter((x) => x.diskName).map((x) => [x.diskName, x.path]));
        const pathFor = new Map(found.resourceFolders.map((x) => [x.path, byDisk.get(x.diskName) ?? x.path]));
        const folders = found.resourceFolders.filter((x) => !byDisk.has(x.diskName));
        const resources = found.resources
          .filter((r) => !ids.has(r.id))
          .map((r) => (r.folder ? { ...r, folder: pathFor.get(r.folder) ?? r.folder } : r));
        return { resources: [...current.resources, ...resources], resourceFolders: [...current.resourceFolders, ...folders] };
      },
    });
    const m = await updateEncryptedResourcesMirror(mirror.notebookPath, mirror.noteId, noteFolder, saved);
    if (!m.ok) throw new Error(m.error ?? 'mirror');
    return m.view ?? saved;
  } catch (err) {
    void appendOpLog('RESOURCE_DISK_SYNC_FAIL', errorText(err), { id: mirror.noteId });
    throw new Error('リソース再スキャンに失敗しました', { cause: err });
  }
}
