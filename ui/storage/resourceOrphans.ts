// Resource files and note folders that no record owns: the scan of a notebook, the revive of
// orphan resource files into their notes' lists, and the restore of orphan note folders.

import { call, guardedDbCall } from '../client/invoke';
import { fs } from '../client/shell';
import { errorText, relativePathUnderRoot } from '../client/errors';
import { readNoteFolderRow } from '../client/dbRepair';
import { UNRECOVERABLE_MARKER, chooseBody, noteFolderFiles } from '../client/noteBody';
import { joinPath, normalizePath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import type { NoteMeta, NoteRow } from '../client/records';
import { parseVaultResourceUrl } from '../client/vaultUrl';
import {
  candidateResourcePaths,
  DATA_DIR,
  isPlainSegment,
  isResourceFileName,
  isThumbnailFileName,
  legacyTwoCharFolder,
  noteDataDir,
  resShardNumberOf,
  resourceIdOfFileName,
  thumbnailPathFor,
  uniquifyEncryptedResourceName,
} from './resourcePaths';
import {
  _readEncryptedResourcesForMerge,
  batchReadEncryptedResourceLists,
  listFileName,
  readEncryptedResourceListsForScan,
  saveEncryptedNoteResources,
  updateEncryptedResourcesMirror,
  type ResourceListRead,
} from './resourceList';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

export interface OrphanFile {
  path: string;
  size: number;
  noteId: string | null;
  shardNum: number | null;
  noteTitle: string | null;
}
export interface OrphanNoteFolder {
  path: string;
  name: string;
  size: number;
}
export interface MissingFile {
  path: string;
  noteTitle: string;
  originalFileName: string;
  noteId: string;
  resourceId: string;
  shardNum: number | null;
}
export interface OrphanScanResult {
  isEncrypted: boolean;
  orphanFiles: OrphanFile[];
  orphanNoteFolders: OrphanNoteFolder[];
  missingFiles: MissingFile[];
  totalOrphanSize: number;
  scanIncomplete: boolean;
}

const NOTE_SHARD = /^shard_\d{4,}$/;
export const noteShardFolderName = (n: number) => `shard_${String(n).padStart(4, '0')}`;
export const noteFolderOf = (notebookPath: string, row: Pick<NoteMeta, 'id' | 'shard_num'>) =>
  joinPath(notebookPath, noteShardFolderName(row.shard_num || 1), row.id);

async function allRows(notebookPath: string): Promise<{ live: NoteMeta[]; trashedIds: Set<string> }> {
  const [live, trashed] = await Promise.all([
    guardedDbCall('notes_db_load_all_meta', notebookPath, { limit: null, offset: null, deriveThumbnails: false, orderBy: null, ids: null }),
    guardedDbCall('notes_db_load_trashed_note_ids', notebookPath, {}),
  ]);
  return { live, trashedIds: new Set(trashed) };
}

/** The "shard_NNNN" folders of the notebook. */
async function shardFolderNames(notebookPath: string): Promise<string[]> {
  return (await fs.readDir(notebookPath)).filter((e) => e.isDirectory && NOTE_SHARD.test(e.name)).map((e) => e.name);
}

/** The note folders on disk: every folder of every shard folder. */
async function noteFoldersOnDisk(
  notebookPath: string,
  shards: readonly string[],
): Promise<{ path: string; name: string; shard: string }[]> {
  const out: { path: string; name: string; shard: string }[] = [];
  for (const shard of shards) {
    for (const e of await fs.readDir(joinPath(notebookPath, shard)).catch(() => [])) {
      if (e.isDirectory && !e.name.startsWith('.')) out.push({ path: joinPath(notebookPath, shard, e.name), name: e.name, shard });
    }
  }
  return out;
}

const VAULT_REF = /(?:vault:\/\/localhost\/|\/vault\/|https?:\/\/vault\.localhost(?::\d+)?\/)resource\?[^"'\s<>)]+/gi;

/** The resource file names a body refers to through vault addresses. */
export function referencedResourceNames(body: string): string[] {
  const out = new Set<string>();
  for (const m of body.matchAll(VAULT_REF)) {
    const ref = parseVaultResourceUrl(m[0].replace(/&amp;/g, '&'));
    if (ref && isPlainSegment(ref.res)) out.add(ref.res);
  }
  return [...out];
}

function columnIds(text: string | null): Set<string> | 'unparsable' {
  if (text === null || text === '') return new Set();
  try {
    const list = JSON.parse(text) as unknown;
    if (!Array.isArray(list)) return 'unparsable';
    return new Set(list.flatMap((r) => (r && typeof (r as { id?: unknown }).id === 'string' ? [(r as { id: string }).id] : [])));
  } catch {
    return 'unparsable';
  }
}

/** The disk folder names from the top folder down to `folder`; null when one is not a plain name or the chain loops. */
export function diskChain(folder: EncryptedResourceFolderEntry, byId: Map<string, EncryptedResourceFolderEntry>): string[] | null {
  const chain: string[] = [];
  const seen = new Set<string>();
  for (let f: EncryptedResourceFolderEntry | undefined = folder; f; f = f.parent ? byId.get(f.parent) : undefined) {
    if (seen.has(f.id) || !isPlainSegment(f.diskName)) return null;
    seen.add(f.id);
    chain.unshift(f.diskName);
  }
  return chain;
}

/** Finds orphan resource files, orphan note folders and listed resources whose files are gone. */
export async function scanOrphanResources(
  notebookPath: string,
  notebookId: string,
  isEncrypted: boolean,
  ext: string,
): Promise<OrphanScanResult> {
  const result: OrphanScanResult = {
    isEncrypted,
    orphanFiles: [],
    orphanNoteFolders: [],
    missingFiles: [],
    totalOrphanSize: 0,
    scanIncomplete: false,
  };
  const rows = allRows(notebookPath);
  const shards = shardFolderNames(notebookPath);
  const onDisk = shards.then((names) => noteFoldersOnDisk(notebookPath, names));
  // Encrypted: the lists of the note folders on disk are read while the rows load and the disk
  // is listed. The deep listing holds the back end's loop while it walks, and a call sent
  // after it waits for it: it goes out once the list reads have been sent.
  const early = isEncrypted
    ? onDisk.then((folders) => {
        const read = batchReadEncryptedResourceLists(
          folders.map((f) => f.path),
          ext,
          notebookId,
        );
        return { read, listings: listShardFolders(notebookPath, shards) };
      })
    : null;
  early?.catch(() => undefined);
  const [{ live, trashedIds }, folders] = await Promise.all([rows, onDisk]);
  const known = new Set([...live.map((r) => r.id), ...trashedIds]);
  // The orphan folders' sizes are taken meanwhile: asked for during the deep listing, they wait
  // for its end, and nothing else need wait for them.
  const orphanFolders = (async () => {
    for (const f of folders) {
      if (known.has(f.name)) continue;
      const size = await call('get_folder_size', { path: f.path }).catch(() => 0);
      result.orphanNoteFolders.push({ path: f.path, name: f.name, size });
    }
  })();
  if (!isEncrypted) {
    await orphanFolders;
    for (const folder of result.orphanNoteFolders) {
      try {
        const r = await call('scan_data_dir_deep', { dataDirPath: joinPath(folder.path, 'resources'), notebookPath });
        if (r.truncated) result.scanIncomplete = true;
        for (const file of r.files)
          result.orphanFiles.push({ path: file.path, size: file.size, noteId: null, shardNum: null, noteTitle: null });
      } catch {
        result.scanIncomplete = true;
      }
    }
  } else {
    const { read, listings: shardListings } = await early!;
    const noteFolders = live.map((row) => noteFolderOf(notebookPath, row));
    const lists = await readEncryptedResourceListsForScan(noteFolders, ext, notebookId, await read);
    // The expected files are worked out while the disk is still being listed.
    const expected = await Promise.all(live.map((row, i) => expectedFiles(notebookPath, ext, row, noteFolders[i]!, lists[i]!)));
    const listings = noteListings(notebookPath, await shardListings, live);
    let excluded = 0;
    let unparsable = 0;
    live.forEach((row, i) => {
      const e = expected[i]!;
      if (typeof e === 'string') {
        result.scanIncomplete = true;
        return;
      }
      let v: ReturnType<typeof compareWithDisk>;
      try {
        v = compareWithDisk(row, e, listings.get(row.id) ?? { files: [], incomplete: true, error: 'not listed' }, ext);
      } catch {
        result.scanIncomplete = true;
        return;
      }
      if (v.incomplete) result.scanIncomplete = true;
      for (const f of v.orphans) result.orphanFiles.push(f);
      for (const m of v.missing) result.missingFiles.push(m);
      excluded += v.excluded;
      unparsable += v.unparsable;
    });
    if (excluded > 0) void appendOpLog('ORPHAN_SCAN_COLUMN_EXCLUDED', `count=${excluded}`, { path: notebookPath });
    if (unparsable > 0) void appendOpLog('ORPHAN_SCAN_COLUMN_UNPARSABLE', `count=${unparsable}`, { path: notebookPath });
    await orphanFolders;
  }
  result.totalOrphanSize = result.orphanFiles.reduce((s, f) => s + f.size, 0);
  return result;
}

interface NoteListing {
  files: { path: string; size: number }[];
  incomplete: boolean;
  error?: string;
}

type ShardListing = { files: { path: string; size: number }[]; truncated: boolean; failedPaths: string[] } | { error: string };

/** Every shard folder of the notebook listed in full, by folder name. */
async function listShardFolders(notebookPath: string, shardNames: Promise<string[]>): Promise<Map<string, ShardListing>> {
  const shards = await shardNames;
  const listed = await Promise.all(
    shards.map((name) =>
      call('scan_data_dir_deep', { dataDirPath: joinPath(notebookPath, name), notebookPath }).then(
        (r): ShardListing => r,
        (err: unknown): ShardListing => ({ error: errorText(err) }),
      ),
    ),
  );
  return new Map(shards.map((name, i) => [name, listed[i]!]));
}

/**
 * The files below each live note's data folder, taken from its shard's listing. A note whose
 * part of a listing could not be read, or that may be among the paths a capped failure list
 * leaves out, is marked incomplete; a shard folder that is not there has no files.
 */
function noteListings(notebookPath: string, shards: Map<string, ShardListing>, live: readonly NoteMeta[]): Map<string, NoteListing> {
  const out = new Map<string, NoteListing>();
  const byShard = new Map<string, NoteMeta[]>();
  for (const row of live) {
    const shard = noteShardFolderName(row.shard_num || 1);
    const rows = byShard.get(shard);
    if (rows) rows.push(row);
    else byShard.set(shard, [row]);
  }
  for (const [shard, rows] of byShard) {
    const listing = shards.get(shard) ?? { files: [], truncated: false, failedPaths: [] };
    if ('error' in listing) {
      for (const row of rows) out.set(row.id, { files: [], incomplete: true, error: listing.error });
      continue;
    }
    const ids = new Set(rows.map((r) => r.id));
    for (const row of rows) out.set(row.id, { files: [], incomplete: false });
    const prefix = `${normalizePath(joinPath(notebookPath, shard))}/`;
    const dataDir = `/${DATA_DIR}/`;
    // The note's id is the name after the shard folder; the file must lie in its data folder.
    for (const file of listing.files) {
      const path = file.path;
      if (!path.startsWith(prefix)) continue;
      const slash = path.indexOf('/', prefix.length);
      if (slash < 0 || !path.startsWith(dataDir, slash)) continue;
      const id = path.slice(prefix.length, slash);
      if (ids.has(id)) out.get(id)!.files.push(file);
    }
    if (!listing.truncated) continue;
    // The back end names at most five failed paths: with five, any note may have failed.
    const capped = listing.failedPaths.length >= 5;
    for (const row of rows) {
      const data = `${prefix}${row.id}/${DATA_DIR}`;
      if (capped || listing.failedPaths.some((p) => p === data || p.startsWith(`${data}/`) || data.startsWith(`${normalizePath(p)}/`)))
        out.get(row.id)!.incomplete = true;
    }
  }
  return out;
}

/** The files a note's list accounts for, and its listed resources with the places each may be. */
interface ExpectedFiles {
  expected: Set<string>;
  candidates: { entry: EncryptedResourceEntry; paths: string[] }[];
}
/** "list-unreadable": the list could not be read; "failed": the list held something the scan could not follow. */
type NoteExpectation = ExpectedFiles | 'list-unreadable' | 'failed';

async function expectedFiles(
  notebookPath: string,
  ext: string,
  row: NoteMeta,
  noteFolder: string,
  list: ResourceListRead,
): Promise<NoteExpectation> {
  try {
    const data = noteDataDir(noteFolder);
    const expected = new Set(
      [`note${ext}`, listFileName(ext), `${listFileName(ext)}.bak`, '.noteinfo', '.res_shard_v1', '.res_named_shard_v1'].map((n) =>
        joinPath(data, n),
      ),
    );
    if (!list.ok) {
      void appendOpLog('ORPHAN_SCAN_META_READ_FAIL', `reason=${list.reason}`, { id: row.id });
      return 'list-unreadable';
    }
    const candidates: ExpectedFiles['candidates'] = [];
    for (const entry of list.resources) {
      let paths: string[];
      try {
        paths = candidateResourcePaths(noteFolder, entry, list.resourceFolders, ext);
      } catch {
        continue; // An entry that names no place inside the note owns no file.
      }
      for (const p of paths) {
        expected.add(p);
        expected.add(thumbnailPathFor(p, ext));
      }
      candidates.push({ entry, paths });
    }
    if (list.resources.length === 0) {
      try {
        const content = await guardedDbCall('notes_db_load_note_content', notebookPath, { noteId: row.id });
        for (const name of referencedResourceNames(typeof content === 'string' ? content : '')) {
          const id = resourceIdOfFileName(name, ext) ?? name;
          expected.add(joinPath(data, legacyTwoCharFolder(id), name));
        }
      } catch {
        // Without the body, only the list's own places are expected.
      }
    }
    const byId = new Map(list.resourceFolders.map((f) => [f.id, f]));
    for (const f of list.resourceFolders) {
      const chain = f.diskName ? diskChain(f, byId) : null;
      if (chain) expected.add(joinPath(data, ...chain, '.manifest'));
    }
    return { expected, candidates };
  } catch {
    return 'failed';
  }
}

/** A note's listed files against what its list expects: the orphans, and the listed resources with no file. */
function compareWithDisk(row: NoteMeta, { expected, candidates }: ExpectedFiles, listing: NoteListing, ext: string) {
  const out = { orphans: [] as OrphanFile[], missing: [] as MissingFile[], incomplete: false, excluded: 0, unparsable: 0 };
  if (listing.error !== undefined) {
    void appendOpLog('ORPHAN_SCAN_DISK_LIST_FAIL', listing.error, { id: row.id });
    out.incomplete = true;
    return out;
  }
  if (listing.incomplete) out.incomplete = true;
  // The row's column is read only once a file turns out not to be expected.
  let column: ReturnType<typeof columnIds> | undefined;
  for (const file of listing.files) {
    if (expected.has(file.path)) continue;
    const name = file.path.slice(file.path.lastIndexOf('/') + 1);
    if (name.endsWith('.bak') || !isResourceFileName(name, ext)) continue;
    column ??= columnIds(row.encrypted_resources);
    if (column === 'unparsable') {
      out.unparsable++;
      continue;
    }
    if (column.has(resourceIdOfFileName(name, ext)!)) {
      out.excluded++;
      continue;
    }
    const dir = file.path.slice(0, file.path.lastIndexOf('/'));
    out.orphans.push({
      path: file.path,
      size: file.size,
      noteId: row.id,
      shardNum: resShardNumberOf(dir.slice(dir.lastIndexOf('/') + 1)),
      noteTitle: row.title,
    });
  }
  if (!listing.incomplete && candidates.length > 0) {
    const found = new Set(listing.files.map((f) => f.path));
    for (const { entry, paths } of candidates) {
      if (paths.some((p) => found.has(p))) continue;
      out.missing.push({
        path: paths[0],
        noteTitle: row.title,
        originalFileName: entry.name,
        noteId: row.id,
        resourceId: entry.id,
        shardNum: entry.resShardNum ?? null,
      });
    }
  }
  return out;
}

// ---- Revive

export type ReviveReason =
  | 'no-owner-note'
  | 'column-unreadable'
  | 'not-a-resource-file'
  | 'already-registered'
  | 'registered-in-column'
  | 'not-in-disk-scan'
  | 'unresolvable-folder'
  | 'not-a-resource'
  | 'path-mismatch'
  | 'exception'
  | 'note-failed';

export interface ReviveResult {
  revivedCount: number;
  skippedCount: number;
  failedCount: number;
  failures: { path: string; reason: ReviveReason }[];
  updatedNotes: { noteId: string; resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] }[];
}

/** Registers orphan resource files of encrypted notes in their notes' lists. */
export async function reviveOrphanResources(
  notebookPath: string,
  notebookId: string,
  ext: string,
  files: readonly OrphanFile[],
  onProgress?: (done: number, total: number) => void,
): Promise<ReviveResult> {
  const result: ReviveResult = { revivedCount: 0, skippedCount: 0, failedCount: 0, failures: [], updatedNotes: [] };
  let done = 0;
  const tick = () => onProgress?.(++done, files.length);
  const fail = (path: string, reason: ReviveReason) => {
    result.failedCount++;
    result.failures.push({ path, reason });
  };
  const byNote = new Map<string, OrphanFile[]>();
  for (const f of files) {
    if (!f.noteId) {
      fail(f.path, 'no-owner-note');
      tick();
      continue;
    }
    byNote.set(f.noteId, [...(byNote.get(f.noteId) ?? []), f]);
  }
  for (const [noteId, noteFiles] of byNote) {
    let row: NoteMeta | null;
    try {
      row = await guardedDbCall('notes_db_load_note_meta', notebookPath, { noteId });
    } catch (err) {
      void appendOpLog('ORPHAN_REVIVE_COLUMN_READ_FAIL', errorText(err), { id: noteId });
      for (const f of noteFiles) {
        fail(f.path, 'column-unreadable');
        tick();
      }
      continue;
    }
    if (!row) {
      for (const f of noteFiles) {
        fail(f.path, 'no-owner-note');
        tick();
      }
      continue;
    }
    const noteFolder = noteFolderOf(notebookPath, row);
    try {
      const disk = await call('scan_data_dir_deep', { dataDirPath: noteDataDir(noteFolder), notebookPath });
      const onDisk = new Map(disk.files.map((f) => [f.path, f]));
      const column = columnIds(row.encrypted_resources);
      const saved = await saveEncryptedNoteResources(noteFolder, [], [], ext, notebookId, {
        mutate: async (current) => {
          const listed = new Set(current.resources.map((r) => r.id));
          const added: EncryptedResourceEntry[] = [];
          for (const f of noteFiles) {
            const name = f.path.slice(f.path.lastIndexOf('/') + 1);
            const reason = await reviveOne(f, name, {
              ext,
              listed,
              column,
              onDisk,
              noteFolder,
              notebookId,
              current: [...current.resources, ...added],
              added,
            });
            if (reason === 'thumbnail') result.skippedCount++;
            else if (reason) fail(f.path, reason);
            else result.revivedCount++;
            tick();
          }
          return { resources: [...current.resources, ...added], resourceFolders: current.resourceFolders };
        },
      });
      const mirror = await updateEncryptedResourcesMirror(notebookPath, noteId, noteFolder, saved);
      if (!mirror.ok)
        void appendOpLog('RESOURCE_META_SYNC_FAIL', `${mirror.phase === 'read' ? 'dbread ' : ''}${mirror.error ?? ''}`, { id: noteId });
      result.updatedNotes.push({ noteId, ...(mirror.view ?? saved) });
    } catch (err) {
      void appendOpLog('ORPHAN_REVIVE_NOTE_FAIL', errorText(err), { id: noteId });
      result.failures.push({ path: noteFolder, reason: 'note-failed' });
      result.failedCount++;
    }
  }
  return result;
}

interface ReviveContext {
  ext: string;
  listed: Set<string>;
  column: Set<string> | 'unparsable';
  onDisk: Map<string, { path: string; size: number }>;
  noteFolder: string;
  notebookId: string;
  current: EncryptedResourceEntry[];
  added: EncryptedResourceEntry[];
}

async function reviveOne(f: OrphanFile, name: string, c: ReviveContext): Promise<ReviveReason | 'thumbnail' | null> {
  try {
    if (isThumbnailFileName(name, c.ext)) return 'thumbnail';
    const id = resourceIdOfFileName(name, c.ext);
    if (id === null) return 'not-a-resource-file';
    if (c.listed.has(id)) return 'already-registered';
    if (c.column !== 'unparsable' && c.column.has(id)) return 'registered-in-column';
    const disk = c.onDisk.get(f.path);
    if (!disk) return 'not-in-disk-scan';
    const dir = f.path.slice(0, f.path.lastIndexOf('/'));
    const shard = resShardNumberOf(dir.slice(dir.lastIndexOf('/') + 1));
    const inTwoChar = dir === joinPath(noteDataDir(c.noteFolder), legacyTwoCharFolder(id));
    if (shard === null && !inTwoChar) return 'unresolvable-folder';
    let header;
    try {
      header = await call('read_resource_v2_header', { resourcePath: f.path, notebookId: c.notebookId });
    } catch {
      return 'not-a-resource';
    }
    if (header.kind === 'invalid') return 'not-a-resource';
    const now = new Date().toISOString();
    const v2 = header.kind === 'v2v3' ? header : null;
    const entry: EncryptedResourceEntry = {
      id,
      name: uniquifyEncryptedResourceName(v2?.name || id, undefined, c.current),
      mimeType: v2?.mime || 'application/octet-stream',
      size: v2 ? v2.size : disk.size,
      createdAt: now,
      updatedAt: now,
    };
    if (shard !== null) entry.resShardNum = shard;
    const expectedPath = candidateResourcePaths(c.noteFolder, entry, [], c.ext)[0];
    if (expectedPath !== f.path) return 'path-mismatch';
    c.listed.add(id);
    c.added.push(entry);
    c.current.push(entry);
    return null;
  } catch (err) {
    void appendOpLog('ORPHAN_REVIVE_FILE_FAIL', errorText(err), { path: f.path });
    return 'exception';
  }
}

// ---- Restore of orphan note folders

export type RestoreReason =
  | 'path-mismatch'
  | 'invalid-path'
  | 'already-exists'
  | 'shard-unresolved'
  | 'content-unreadable'
  | 'upsert-failed';

export interface RestoreFailure {
  id: string;
  relPath: string;
  reason: RestoreReason;
  detail: string;
  title: string | null;
  preview: string | null;
}

export interface RestoreResult {
  restoredCount: number;
  partialCount: number;
  alreadyExistsCount: number;
  failedCount: number;
  failures: RestoreFailure[];
}

type NoteinfoFields = Pick<NoteRow, 'member_folio_ids' | 'line_spacing' | 'is_liked' | 'is_bookmarked' | 'label_ids' | 'facet_values'>;

/** A note's `.noteinfo` as an object (decrypted with the notebook's key when sealed), or null when it cannot be read. */
export async function readNoteinfoObject(noteFolder: string, notebookId: string | null): Promise<Record<string, unknown> | null> {
  try {
    const text = await call('read_optional_text_file', { path: joinPath(noteDataDir(noteFolder), '.noteinfo') });
    if (text === null) return null;
    let info = JSON.parse(text) as Record<string, unknown>;
    if (typeof info.nonce === 'string' && typeof info.ciphertext === 'string') {
      if (!notebookId) return null;
      info = JSON.parse(
        await call('decrypt_note_data', { blob: { nonce: info.nonce, ciphertext: info.ciphertext }, notebookId }),
      ) as Record<string, unknown>;
    }
    return info && typeof info === 'object' && !Array.isArray(info) ? info : null;
  } catch {
    return null;
  }
}

/** The database fields a note's `.noteinfo` carries, or null when it cannot be read. */
export async function readNoteinfoFields(noteFolder: string, notebookId: string | null): Promise<NoteinfoFields | null> {
  const info = await readNoteinfoObject(noteFolder, notebookId);
  if (!info) return null;
  const list = (v: unknown) => (Array.isArray(v) && v.length > 0 ? JSON.stringify(v) : null);
  const facets = info.facetValues;
  return {
    member_folio_ids: list(info.memberFolioIds),
    line_spacing: typeof info.lineSpacing === 'string' ? info.lineSpacing : null,
    is_liked: info.isLiked === true,
    is_bookmarked: info.isBookmarked === true,
    label_ids: list(info.labelIds),
    facet_values: facets && typeof facets === 'object' && !Array.isArray(facets) ? JSON.stringify(facets) : null,
  };
}

const previewOf = (body: string) =>
  body
    .replace(/<[^>]*>/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 100);

/** Brings one orphan note folder back as a note (the session opens on the first call). */
export async function restoreOrphanNoteFolder(
  notebookPath: string,
  notebookId: string | null,
  folder: OrphanNoteFolder,
  isEncrypted: boolean,
  ext: string,
  known: Set<string>,
  onCountDirty?: () => void,
): Promise<
  { outcome: 'restored' } | { outcome: 'partial' } | { outcome: 'already-exists' } | { outcome: 'failed'; failure: RestoreFailure }
> {
  const rel = relativePathUnderRoot(notebookPath, folder.path);
  const id = folder.path.slice(folder.path.lastIndexOf('/') + 1);
  const failure = (reason: RestoreReason, detail = '', title: string | null = null, preview: string | null = null) => {
    void appendOpLog('ORPHAN_RESTORE_FAIL', `${reason}${detail ? ` ${detail}` : ''}`, { id, path: folder.path });
    return { outcome: 'failed' as const, failure: { id, relPath: rel ?? folder.path, reason, detail, title, preview } };
  };
  if (rel === null || rel === '') return failure('path-mismatch');
  if (id === '') return failure('invalid-path');
  if (known.has(id)) {
    void appendOpLog('ORPHAN_RESTORE_SKIP', 'already-exists', { id });
    return { outcome: 'already-exists' };
  }
  const parts = rel.split('/');
  if (parts.length !== 2 || !NOTE_SHARD.test(parts[0])) return failure('shard-unresolved');
  const shard = Number(parts[0].slice('shard_'.length));
  const files = await noteFolderFiles(folder.path, { encrypted: isEncrypted, notebookId, ext: isEncrypted ? ext : '.note' });
  const choice = await chooseBody(files.candidates);
  const { row } = await readNoteFolderRow(id, folder.path, { encrypted: isEncrypted, notebookId, ext: isEncrypted ? ext : '.note' });
  const title = row.title || null;
  if (!choice.winner && !(choice.markerRejected && choice.loadFailures === 0))
    return failure('content-unreadable', choice.diagnostics[0] ?? '', title);
  const body = choice.winner?.body ?? UNRECOVERABLE_MARKER;
  const info = await readNoteinfoFields(folder.path, notebookId);
  if (!info) void appendOpLog('ORPHAN_RESTORE_PARTIAL', 'noteinfo-unreadable', { id });
  const full: NoteRow = { ...row, ...(info ?? {}), content: body, shard_num: shard };
  try {
    await guardedDbCall('notes_db_upsert_note', notebookPath, { row: full });
  } catch (err) {
    return failure('upsert-failed', errorText(err), title, previewOf(body));
  }
  known.add(id);
  onCountDirty?.();
  return { outcome: info ? 'restored' : 'partial' };
}

export async function restoreOrphanNoteFolders(
  notebookPath: string,
  notebookId: string | null,
  folders: readonly OrphanNoteFolder[],
  isEncrypted: boolean,
  ext: string,
  onCountDirty?: () => void,
): Promise<RestoreResult> {
  const result: RestoreResult = { restoredCount: 0, partialCount: 0, alreadyExistsCount: 0, failedCount: 0, failures: [] };
  const { live, trashedIds } = await allRows(notebookPath);
  const known = new Set([...live.map((r) => r.id), ...trashedIds]);
  for (const folder of folders) {
    const r = await restoreOrphanNoteFolder(notebookPath, notebookId, folder, isEncrypted, ext, known, onCountDirty);
    if (r.outcome === 'restored') result.restoredCount++;
    else if (r.outcome === 'partial') {
      result.restoredCount++;
      result.partialCount++;
    } else if (r.outcome === 'already-exists') result.alreadyExistsCount++;
    else if (r.outcome === 'failed') {
      result.failedCount++;
      result.failures.push(r.failure);
    }
  }
  return result;
}
