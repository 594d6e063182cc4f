// Resource files of notes: adding encrypted ones into their shard folders, building the
// batch encryption jobs, export, deletion with the sidecars, listings and cache sweeps.

import { call, guardedDbCall } from '../client/invoke';
import { dialogs, fs } from '../client/shell';
import { generateEncryptedThumbnailFromEncrypted } from '../client/commandWrappers';
import { formatFileSize, generateShortId, getFileType, getMimeType, joinPath, normalizePath, withConcurrency } from '../client/helpers';
import type { ResourceScanEntry, ScanResourcesResult } from '../client/records';
import {
  THUMBNAIL_MAX_SIZE,
  encryptedResourcePath,
  getVcacheDirForResource,
  isInsideNoteData,
  isRootFolder,
  noteDataDir,
  resShardFolderName,
  resourceFolderKey,
  shardAllocator,
  thumbnailFileName,
  uniquifyEncryptedResourceName,
} from './resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry, ResourceNote } from './resourceTypes';

/** Base64 of bytes, converted in slices so that no call takes the whole buffer at once. */
export function bytesToBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(s);
}

async function ensureDataDir(noteFolder: string): Promise<string> {
  const data = noteDataDir(noteFolder);
  await fs.mkdir(data, { recursive: true });
  await call('set_hidden_attribute', { path: data }).catch(() => undefined);
  return data;
}

const lastPart = (path: string) => normalizePath(path).split('/').filter(Boolean).pop() ?? '';

function findFolder(folders: readonly EncryptedResourceFolderEntry[], path: string): EncryptedResourceFolderEntry | undefined {
  const key = resourceFolderKey(path);
  return folders.find((f) => resourceFolderKey(f.path) === key);
}

export interface AddedEncryptedResource {
  resource: EncryptedResourceEntry;
  /** Present when the target folder was not in the note's folder list. */
  newFolder?: EncryptedResourceFolderEntry;
}

/**
 * Encrypts one resource into the note's newest shard folder (a new one after 5,000) and
 * returns its entry; the caller adds it (and a new folder) to the note's list.
 */
export async function addEncryptedResourceData(
  note: ResourceNote,
  displayName: string,
  bytes: Uint8Array,
  mimeType: string,
  fileExtension: string,
  targetFolderPath: string | null | undefined,
  notebookId: string,
): Promise<AddedEncryptedResource> {
  const resources = note.encryptedResources ?? [];
  const folders = note.encryptedResourceFolders ?? [];
  const id = generateShortId(8);
  const now = new Date().toISOString();
  const folder = isRootFolder(targetFolderPath) ? undefined : normalizePath(targetFolderPath!);
  let newFolder: EncryptedResourceFolderEntry | undefined;
  if (folder !== undefined && !findFolder(folders, folder)) {
    newFolder = { id: generateShortId(8), name: lastPart(folder) || 'files', path: folder, parent: null };
  }
  const name = uniquifyEncryptedResourceName(displayName, folder, resources);
  const data = await ensureDataDir(note.folderPath);
  const shard = shardAllocator(resources)();
  const shardDir = joinPath(data, resShardFolderName(shard));
  await fs.mkdir(shardDir, { recursive: true });
  const destPath = joinPath(shardDir, id + fileExtension);
  await call('encrypt_resource_to_v2', { destPath, bytesBase64: bytesToBase64(bytes), mimeType, originalName: name, notebookId });
  if (mimeType.startsWith('image/')) {
    void generateEncryptedThumbnailFromEncrypted({
      encSourcePath: destPath,
      destPath: joinPath(shardDir, thumbnailFileName(id, fileExtension)),
      maxSize: THUMBNAIL_MAX_SIZE,
      notebookId,
    }).catch(() => undefined);
  }
  const resource: EncryptedResourceEntry = { id, name, mimeType, size: bytes.length, createdAt: now, updatedAt: now, resShardNum: shard };
  if (folder !== undefined) resource.folder = folder;
  return newFolder ? { resource, newFolder } : { resource };
}

export interface DroppedFile {
  /** Absolute path of the file to encrypt. */
  path: string;
  /** Its path relative to the drop, with "/" separators ("a/b.png"). */
  relativePath: string;
  size: number;
}

export interface EncryptionJob {
  source_path: string;
  dest_path: string;
  mime_type: string;
  original_name: string;
  thumb_path: string | null;
  thumb_max_size: number | null;
  file_size: number;
}

export interface PreparedEncryptionJobs {
  jobs: EncryptionJob[];
  metas: EncryptedResourceEntry[];
  newFolders: EncryptedResourceFolderEntry[];
}

const joinFolder = (base: string | undefined, rel: string) => normalizePath(`${base ?? ''}/${rel}`.replace(/\/+/g, '/')) || '/';

/** The encryption jobs for dropped or imported files, with their entries and new folders. */
export async function prepareEncryptedResourceJobs(
  note: ResourceNote,
  files: readonly DroppedFile[],
  fileExtension: string,
  targetFolder: string | null | undefined,
  extraFolderPaths: readonly string[] = [],
  onProgress?: (done: number, total: number) => void,
): Promise<PreparedEncryptionJobs> {
  const resources = note.encryptedResources ?? [];
  const folders = [...(note.encryptedResourceFolders ?? [])];
  const base = isRootFolder(targetFolder) ? undefined : normalizePath(targetFolder!);
  const folderOf = (f: DroppedFile) => {
    const dir = f.relativePath.split('/').slice(0, -1).join('/');
    const p = dir === '' ? (base ?? '/') : joinFolder(base, dir);
    return p === '/' ? undefined : p;
  };
  // Every folder the drop implies, shallowest first, each with its enclosing folders.
  const implied = new Set<string>();
  const addWithParents = (p: string | undefined) => {
    if (!p) return;
    const parts = p.split('/').filter(Boolean);
    for (let i = 1; i <= parts.length; i++) implied.add(`/${parts.slice(0, i).join('/')}`);
  };
  for (const f of files) addWithParents(folderOf(f));
  for (const p of extraFolderPaths) addWithParents(isRootFolder(p) ? undefined : normalizePath(p));
  const newFolders: EncryptedResourceFolderEntry[] = [];
  for (const p of [...implied].sort((a, b) => a.split('/').length - b.split('/').length)) {
    if (findFolder(folders, p)) continue;
    const parentPath = p.slice(0, p.lastIndexOf('/'));
    const parent = parentPath ? findFolder(folders, parentPath) : undefined;
    const entry: EncryptedResourceFolderEntry = {
      id: generateShortId(8),
      name: lastPart(p) || 'files',
      path: p,
      parent: parent?.id ?? null,
    };
    folders.push(entry);
    newFolders.push(entry);
  }
  const data = await ensureDataDir(note.folderPath);
  const nextShard = shardAllocator(resources);
  const takenByFolder = new Map<string, Set<string>>();
  const shardDirs = new Set<number>();
  const jobs: EncryptionJob[] = [];
  const metas: EncryptedResourceEntry[] = [];
  const now = new Date().toISOString();
  files.forEach((f, i) => {
    const folder = folderOf(f);
    const key = resourceFolderKey(folder);
    const taken = takenByFolder.get(key) ?? new Set<string>();
    takenByFolder.set(key, taken);
    const fileName = f.relativePath.split('/').pop() || f.path.split('/').pop() || 'file';
    const name = uniquifyEncryptedResourceName(fileName, folder, resources, taken);
    taken.add(name.toLowerCase());
    const id = generateShortId(8);
    const shard = nextShard();
    shardDirs.add(shard);
    const dir = joinPath(data, resShardFolderName(shard));
    const mime = getMimeType(fileName);
    const image = mime.startsWith('image/');
    jobs.push({
      source_path: f.path,
      dest_path: joinPath(dir, id + fileExtension),
      mime_type: mime,
      original_name: name,
      thumb_path: image ? joinPath(dir, thumbnailFileName(id, fileExtension)) : null,
      thumb_max_size: image ? THUMBNAIL_MAX_SIZE : null,
      file_size: f.size,
    });
    const meta: EncryptedResourceEntry = { id, name, mimeType: mime, size: f.size, createdAt: now, updatedAt: now, resShardNum: shard };
    if (folder) meta.folder = folder;
    metas.push(meta);
    onProgress?.(i + 1, files.length);
  });
  for (const shard of shardDirs) await fs.mkdir(joinPath(data, resShardFolderName(shard)), { recursive: true });
  return { jobs, metas, newFolders };
}

/** Decrypts a resource to a file the user picks; a cancelled dialog does nothing. */
export async function exportEncryptedResource(resourcePath: string, suggestedName: string, notebookId: string): Promise<boolean> {
  if (!isInsideNoteData(resourcePath)) throw new Error(`unsafe_resource_path: ${resourcePath}`);
  const outputPath = await dialogs.save({ defaultPath: suggestedName });
  if (!outputPath) return false;
  await call('decrypt_resource_to_file', { resourcePath, outputPath, notebookId });
  return true;
}

// A resource file name's id and extension: ids hold no dot.
function splitResourceFile(path: string): { dir: string; id: string; ext: string } {
  const slash = path.lastIndexOf('/');
  const name = path.slice(slash + 1);
  const dot = name.indexOf('.');
  return { dir: path.slice(0, slash), id: dot < 0 ? name : name.slice(0, dot), ext: dot < 0 ? '' : name.slice(dot) };
}

const ignore = (p: Promise<unknown>) =>
  p.then(
    () => undefined,
    () => undefined,
  );

/** Removes the decrypted-view cache files of a resource and of its thumbnail, ignoring failures. */
export async function removeVcacheFiles(resourcePath: string): Promise<void> {
  const { dir, id, ext } = splitResourceFile(resourcePath);
  const vcache = getVcacheDirForResource(resourcePath);
  if (!vcache) return;
  await ignore(fs.remove(`${vcache}/${resourcePath.slice(dir.length + 1)}.bin`));
  await ignore(fs.remove(`${vcache}/${thumbnailFileName(id, ext)}.bin`));
}

async function removeSidecars(resourcePath: string): Promise<void> {
  const { dir, id, ext } = splitResourceFile(resourcePath);
  await ignore(fs.remove(`${dir}/${thumbnailFileName(id, ext)}`));
  await removeVcacheFiles(resourcePath);
}

/**
 * Removes a resource file, its thumbnail and both vcache files, ignoring failures. A path
 * outside a note's `._data` (or with a ".." part) is refused and nothing is removed.
 */
export async function deleteEncryptedResourceFile(resourcePath: string): Promise<boolean> {
  if (!isInsideNoteData(resourcePath)) {
    console.warn('[resource] delete refused outside the note data folder:', resourcePath);
    return false;
  }
  await ignore(fs.remove(resourcePath));
  await removeSidecars(resourcePath);
  return true;
}

export async function deleteEncryptedResourceSidecarsOnly(resourcePath: string): Promise<boolean> {
  if (!isInsideNoteData(resourcePath)) return false;
  await removeSidecars(resourcePath);
  return true;
}

// ---- Listings

const SKIPPED_NAMES = new Set(['.noteinfo', '._data', '._history', '.content_cache', '.content_cache.enc']);
const SKIPPED_ANY_CASE = new Set(['.trash', 'thumbs.db', '.ds_store', 'desktop.ini']);

function walkSkips(name: string): boolean {
  if (SKIPPED_NAMES.has(name) || SKIPPED_ANY_CASE.has(name.toLowerCase())) return true;
  return name.startsWith('.resguard') || name.endsWith('.note') || name.endsWith('.tmp');
}

/** The interface's own walk of a folder, for when the back end's listing fails. */
export async function loadResourcesLegacy(folder: string, deep = true): Promise<ResourceScanEntry[]> {
  const out: ResourceScanEntry[] = [];
  for (const e of await fs.readDir(folder)) {
    if (walkSkips(e.name)) continue;
    const path = joinPath(folder, e.name);
    if (e.isDirectory) {
      out.push({
        kind: 'folder',
        id: path,
        name: e.name,
        path,
        children: deep ? await loadResourcesLegacy(path, deep).catch(() => []) : [],
      });
    } else if (e.isFile) {
      let size = '';
      try {
        size = formatFileSize((await fs.stat(path)).size);
      } catch {
        // The size stays empty.
      }
      out.push({ kind: 'file', id: path, name: e.name, path, type: getFileType(e.name), size });
    }
  }
  return out;
}

/** Shallow listings remembered per window by folder, valid while the folder's time holds. */
const shallowMemory = new Map<string, { mtime: string; entries: ResourceScanEntry[] }>();

async function listedFolder(noteFolder: string): Promise<string> {
  const res = joinPath(noteFolder, 'resources');
  try {
    return (await fs.exists(res)) ? res : noteFolder;
  } catch {
    return noteFolder;
  }
}

/** The shallow listing of one folder, answered from memory while its modification time is unchanged. */
export async function loadResourcesAt(folder: string): Promise<ResourceScanEntry[]> {
  let mtime: string | null;
  try {
    mtime = await call('get_folder_mtime', { path: folder });
  } catch {
    mtime = null;
  }
  const remembered = shallowMemory.get(folder);
  if (mtime !== null && remembered && remembered.mtime === mtime) return remembered.entries;
  try {
    const r = await call('scan_resources_shallow', { noteFolderPath: folder });
    if (mtime !== null && !r.truncated) shallowMemory.set(folder, { mtime, entries: r.entries });
    return r.entries;
  } catch {
    if (mtime !== null && remembered && remembered.mtime === mtime) return remembered.entries;
    const entries = await loadResourcesLegacy(folder, false);
    if (mtime !== null) shallowMemory.set(folder, { mtime, entries });
    return entries;
  }
}

export async function loadResources(noteFolder: string): Promise<ResourceScanEntry[]> {
  return loadResourcesAt(await listedFolder(noteFolder));
}

export async function loadResourcesDeepDetailed(noteFolder: string): Promise<ScanResourcesResult> {
  const folder = await listedFolder(noteFolder);
  try {
    return await call('scan_resources_deep', { noteFolderPath: folder });
  } catch {
    return { entries: await loadResourcesLegacy(folder, true), truncated: false, failedPaths: [] };
  }
}

export async function loadResourcesDeep(noteFolder: string): Promise<ResourceScanEntry[]> {
  return (await loadResourcesDeepDetailed(noteFolder)).entries;
}

/** Forgets the remembered shallow listings (a window's reset). */
export function clearResourceListingMemory(): void {
  shallowMemory.clear();
}

// ---- Resource trees of several notes

export interface TreeNote extends ResourceNote {
  fallbackTitle?: string;
  notebookEncrypted: boolean;
  notebookId: string;
  fileExtension: string;
}

/** Reads an encrypted note's list when its record has none (the list reader plugs in). */
export type NoteListReader = (
  note: TreeNote,
) => Promise<{ resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] } | null>;

function encryptedChildren(
  note: TreeNote,
  resources: readonly EncryptedResourceEntry[],
  folders: readonly EncryptedResourceFolderEntry[],
): ResourceScanEntry[] {
  const data = noteDataDir(note.folderPath);
  const roots: ResourceScanEntry[] = [];
  const nodes = new Map<string, ResourceScanEntry>();
  const nodeFor = (path: string | undefined): ResourceScanEntry[] => {
    if (isRootFolder(path)) return roots;
    const key = resourceFolderKey(path);
    let node = nodes.get(key);
    if (!node) {
      const p = normalizePath(path!);
      const parentPath = p.slice(0, p.lastIndexOf('/')) || '/';
      node = { kind: 'folder', id: `${data}${p}`, name: findFolder(folders, p)?.name ?? lastPart(p), path: `${data}${p}`, children: [] };
      nodes.set(key, node);
      nodeFor(parentPath).push(node);
    }
    return node.children!;
  };
  for (const f of folders) nodeFor(f.path);
  for (const r of resources) {
    // The file's place on disk, so that its thumbnail and the viewer can find it; an entry
    // whose id or folder is not a plain name is left out.
    let path: string;
    try {
      path = encryptedResourcePath(note.folderPath, r, folders, note.fileExtension);
    } catch {
      continue;
    }
    nodeFor(r.folder).push({ kind: 'file', id: path, name: r.name, path, type: getFileType(r.name), size: formatFileSize(r.size) });
  }
  return roots;
}

/**
 * One folder node per note with resources, titled by the note; at most 8 notes at a time.
 * A note whose listing fails is left out and passed to `onFailed`.
 */
export async function buildAllNotesResources(
  notes: readonly TreeNote[],
  readList: NoteListReader,
  onFailed?: (note: TreeNote) => void,
): Promise<ResourceScanEntry[]> {
  const built = await withConcurrency(notes, 8, async (note): Promise<ResourceScanEntry | null> => {
    let children: ResourceScanEntry[] = [];
    if (note.notebookEncrypted) {
      let resources = note.encryptedResources;
      let folders = note.encryptedResourceFolders ?? [];
      if (!resources) {
        const list = await readList(note);
        resources = list?.resources ?? [];
        folders = list?.resourceFolders ?? folders;
      }
      if (resources.length > 0) children = encryptedChildren(note, resources, folders);
    } else {
      children = (await call('scan_resources_deep', { noteFolderPath: await listedFolder(note.folderPath) })).entries;
    }
    if (children.length === 0) return null;
    const title = note.title || note.fallbackTitle || '無題';
    return { kind: 'folder', id: note.folderPath, name: title, path: note.folderPath, children };
  });
  built.forEach((b, i) => b.status === 'rejected' && onFailed?.(notes[i]!));
  return built.flatMap((b) => (b.status === 'fulfilled' && b.value ? [b.value] : []));
}

// ---- Sweeps

/** Deletes vcache files no live resource or thumbnail of the notebook owns; errors are ignored. */
export async function sweepOrphanVcache(notebookPath: string, vcacheDir: string, fileExtension: string): Promise<void> {
  try {
    const rows = await guardedDbCall('notes_db_load_all_meta', notebookPath, {
      limit: null,
      offset: null,
      deriveThumbnails: false,
      orderBy: null,
      ids: null,
    });
    if (rows.length === 0 || rows.some((r) => r.encrypted_resources === null)) return;
    const valid = new Set<string>();
    const add = (id: string) => {
      valid.add(`${id}${fileExtension}.bin`);
      valid.add(`${thumbnailFileName(id, fileExtension)}.bin`);
    };
    for (const row of rows) {
      const list = JSON.parse(row.encrypted_resources!) as unknown;
      if (Array.isArray(list)) for (const r of list) if (r && typeof (r as { id?: unknown }).id === 'string') add((r as { id: string }).id);
      if (row.thumbnail_resource_id) add(row.thumbnail_resource_id);
    }
    await call('sweep_orphan_vcache', { vcacheDir, validBinFilenames: [...valid] });
  } catch {
    // A sweep is housekeeping: it never fails its caller.
  }
}

/** Deletes plain thumbnails of notes that are gone; errors are ignored. */
export async function sweepOrphanThumbCache(notebookPath: string): Promise<void> {
  try {
    const rows = await guardedDbCall('notes_db_load_all_meta', notebookPath, {
      limit: null,
      offset: null,
      deriveThumbnails: false,
      orderBy: null,
      ids: null,
    });
    const live = new Set(rows.map((r) => r.id));
    const cache = joinPath(notebookPath, '.cache');
    for (const e of await fs.readDir(cache)) {
      if (!e.isFile || !e.name.endsWith('_thumbs.jpg') || live.has(e.name.slice(0, 8))) continue;
      await ignore(fs.remove(joinPath(cache, e.name)));
    }
  } catch {
    // As above.
  }
}
