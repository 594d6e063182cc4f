// Where the resource files of a note live, and the names they may have. Every path built
// from a note's resource list goes through here, and each piece taken from the list must be
// a plain name: a crafted list synced from another machine can then never reach outside
// the note's `._data`.

import { joinPath, normalizePath } from '../client/helpers';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

export const RES_SHARD_CAP = 5000;
export const THUMBNAIL_MAX_SIZE = 300;
export const DATA_DIR = '._data';
export const TRASH_FOLDER = '/.trash';

const ID_CHARS = /^[A-Za-z0-9_-]{6,12}$/;
const SHARD_DIR = /^res_(\d{4,})$/;

export class UnsafeResourcePathError extends Error {
  constructor(what: string) {
    super(`unsafe_resource_path: ${what}`);
    this.name = 'UnsafeResourcePathError';
  }
}

/** The notebook's file extension with its dot; ".dat" when unset, and "" stays "". */
export function resourceExtension(ext: string | null | undefined): string {
  if (ext === null || ext === undefined) return '.dat';
  if (ext === '') return '';
  return ext.startsWith('.') ? ext : `.${ext}`;
}

export const resShardFolderName = (n: number) => `res_${String(n).padStart(4, '0')}`;

/** The shard number of a "res_NNNN" folder name, or null. */
export function resShardNumberOf(name: string): number | null {
  const m = SHARD_DIR.exec(name);
  return m ? Number(m[1]) : null;
}

function stemOf(name: string, ext: string): string | null {
  if (ext === '') return name;
  return name.endsWith(ext) ? name.slice(0, -ext.length) : null;
}

export function isThumbnailFileName(name: string, ext: string): boolean {
  const stem = stemOf(name, ext);
  return stem !== null && (stem.endsWith('_th') || stem.endsWith('_kth'));
}

/** A resource's file: 6 to 12 id characters and the extension (thumbnails are not). */
export function isResourceFileName(name: string, ext: string): boolean {
  const stem = stemOf(name, ext);
  return stem !== null && ID_CHARS.test(stem) && !isThumbnailFileName(name, ext);
}

export function resourceIdOfFileName(name: string, ext: string): string | null {
  return isResourceFileName(name, ext) ? stemOf(name, ext) : null;
}

export const thumbnailFileName = (id: string, ext: string) => `${id}_th${ext}`;

/** The thumbnail beside a resource file. */
export function thumbnailPathFor(resourcePath: string, ext: string): string {
  const slash = resourcePath.lastIndexOf('/');
  const name = resourcePath.slice(slash + 1);
  const stem = stemOf(name, ext) ?? name;
  return `${resourcePath.slice(0, slash + 1)}${stem}_th${ext}`;
}

/** The folder of the oldest layout, named from the id's first two characters. */
export function legacyTwoCharFolder(id: string): string {
  if (id.length === 0) return '__';
  if (id.length === 1) return `${id.toLowerCase()}_`;
  return id.slice(0, 2).toLowerCase();
}

/** One name that stays inside the folder it is joined to. */
export function isPlainSegment(s: unknown): s is string {
  return typeof s === 'string' && s !== '' && s !== '.' && s !== '..' && !s.includes('/') && !s.includes('\0');
}

/** Whether `path` is a file below a `._data` folder, with no "." or ".." anywhere. */
export function isInsideNoteData(path: string): boolean {
  if (!path.startsWith('/') || path.includes('\0')) return false;
  const parts = normalizePath(path).split('/').slice(1);
  if (parts.some((p) => p === '' || p === '.' || p === '..')) return false;
  const at = parts.lastIndexOf(DATA_DIR);
  return at > 0 && at < parts.length - 1;
}

export function assertInsideNoteData(path: string): void {
  if (!isInsideNoteData(path)) throw new UnsafeResourcePathError(path);
}

export const noteDataDir = (noteFolder: string) => joinPath(noteFolder, DATA_DIR);

/** The vcache folder of the notebook holding a resource under `._data`, or null. */
export function getVcacheDirForResource(resourcePath: string): string | null {
  const at = resourcePath.indexOf(`/${DATA_DIR}/`);
  if (at < 0) return null;
  const noteFolder = resourcePath.slice(0, at);
  const shard = noteFolder.slice(0, noteFolder.lastIndexOf('/'));
  const root = shard.slice(0, shard.lastIndexOf('/'));
  return root === '' ? null : `${root}/.vcache`;
}

// The disk folders of a virtual folder path, outermost first, or null when a level lacks one.
function diskFoldersOf(folderPath: string, folders: readonly EncryptedResourceFolderEntry[]): string[] | null {
  const byPath = new Map(folders.map((f) => [normalizePath(f.path), f]));
  const parts = normalizePath(folderPath).split('/').filter(Boolean);
  const out: string[] = [];
  for (let i = 1; i <= parts.length; i++) {
    const f = byPath.get(`/${parts.slice(0, i).join('/')}`);
    if (!f || !f.diskName) return null;
    out.push(f.diskName);
  }
  return out;
}

const isRootFolder = (folder: string | null | undefined) => !folder || normalizePath(folder) === '/';

/**
 * Where a listed resource's file is: its shard folder, else the folders' disk folders, else
 * the two-character folder. Throws for a piece that is not a plain name.
 */
export function encryptedResourcePath(
  noteFolder: string,
  entry: Pick<EncryptedResourceEntry, 'id' | 'folder' | 'resShardNum'>,
  folders: readonly EncryptedResourceFolderEntry[],
  ext: string,
): string {
  if (!ID_CHARS.test(entry.id)) throw new UnsafeResourcePathError(`id ${JSON.stringify(entry.id)}`);
  const file = entry.id + ext;
  const data = noteDataDir(noteFolder);
  if (typeof entry.resShardNum === 'number' && Number.isInteger(entry.resShardNum) && entry.resShardNum > 0) {
    return joinPath(data, resShardFolderName(entry.resShardNum), file);
  }
  if (!isRootFolder(entry.folder)) {
    const disk = diskFoldersOf(entry.folder!, folders);
    if (disk) {
      if (!disk.every(isPlainSegment)) throw new UnsafeResourcePathError('folder disk name');
      return joinPath(data, ...disk, file);
    }
  }
  return joinPath(data, legacyTwoCharFolder(entry.id), file);
}

/** Every place a listed resource's file may be found, the expected one first. */
export function candidateResourcePaths(
  noteFolder: string,
  entry: EncryptedResourceEntry,
  folders: readonly EncryptedResourceFolderEntry[],
  ext: string,
): string[] {
  const out = [encryptedResourcePath(noteFolder, entry, folders, ext)];
  const data = noteDataDir(noteFolder);
  const add = (p: string) => {
    if (!out.includes(p)) out.push(p);
  };
  if (typeof entry.resShardNum === 'number') {
    if (isRootFolder(entry.folder)) add(joinPath(data, legacyTwoCharFolder(entry.id), entry.id + ext));
    else {
      const disk = diskFoldersOf(entry.folder!, folders);
      if (disk && disk.every(isPlainSegment)) add(joinPath(data, ...disk, entry.id + ext));
    }
  }
  return out;
}

/** The shard for one more resource: the highest in use, or the next when that one is full. */
export function pickResShardForNewResource(resources: readonly Pick<EncryptedResourceEntry, 'resShardNum'>[]): number {
  let highest = 0;
  let count = 0;
  for (const r of resources) {
    const n = r.resShardNum;
    if (typeof n !== 'number' || !Number.isInteger(n) || n < 1) continue;
    if (n > highest) {
      highest = n;
      count = 1;
    } else if (n === highest) count++;
  }
  if (highest === 0) return 1;
  return count >= RES_SHARD_CAP ? highest + 1 : highest;
}

/** A shard counter continuing a note's count, a new shard after every 5,000. */
export function shardAllocator(resources: readonly Pick<EncryptedResourceEntry, 'resShardNum'>[]): () => number {
  let shard = pickResShardForNewResource(resources);
  let used = resources.filter((r) => r.resShardNum === shard).length;
  return () => {
    if (used >= RES_SHARD_CAP) {
      shard++;
      used = 0;
    }
    used++;
    return shard;
  };
}

const folderKey = (folder: string | null | undefined) => (isRootFolder(folder) ? '/' : normalizePath(folder!).toLowerCase());

/**
 * A display name free in its folder (ignoring case), counting `taken` (names chosen in the
 * same batch, lower-cased): the name, else stem_1 .. stem_999, else stem_<milliseconds>.
 */
export function uniquifyEncryptedResourceName(
  name: string,
  folder: string | null | undefined,
  resources: readonly Pick<EncryptedResourceEntry, 'name' | 'folder'>[],
  taken: Set<string> = new Set(),
  now: () => number = Date.now,
): string {
  const key = folderKey(folder);
  const used = new Set(taken);
  for (const r of resources) if (folderKey(r.folder) === key && typeof r.name === 'string') used.add(r.name.toLowerCase());
  if (!used.has(name.toLowerCase())) return name;
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  for (let n = 1; n <= 999; n++) {
    const candidate = `${stem}_${n}${ext}`;
    if (!used.has(candidate.toLowerCase())) return candidate;
  }
  return `${stem}_${now()}${ext}`;
}

export { folderKey as resourceFolderKey, isRootFolder };
