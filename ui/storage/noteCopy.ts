// Copying a note into another notebook of the vault: a new note with a new id in the
// destination, its body and attachments converted when the two notebooks differ in
// encryption (or are encrypted with different keys). The source is only read. A copy that
// fails once its folder exists takes that folder away again.

import { call, type KeyContext } from '../client/invoke';
import { notesDbExists, notesDbLoadNoteContent, notesDbUpsertNote } from '../client/commands';
import { encryptNoteData, notesDbUpdateThumbnail } from '../client/commandWrappers';
import { NotebookRootUnverifiedError } from '../client/errors';
import { generateShortId, getMimeType, joinPath } from '../client/helpers';
import { recordMetaIndexRow } from '../client/indexFiles';
import { parseNoteFile, serializeNoteFile } from '../client/noteBody';
import { markNoteCountDirty } from '../client/noteCount';
import { firstBuildPrecheck } from '../vault/noteMigrations';
import type { NoteRow, ResourceScanEntry } from '../client/records';
import { sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import type { NoteEntry } from '../state/noteEntry';
import {
  makeNoteFolder,
  openNotebookDb,
  readEncryptedNoteContent,
  writeNoteinfo,
  type NoteinfoFields,
  type NotebookRef,
} from './noteBodies';
import { firstInvalidFolderSegment, plainPlacements, rewriteForEncrypted, rewriteForPlain } from './noteCopyNames';
import {
  ResourceScanIncompleteError,
  _readEncryptedResourcesForMerge,
  saveEncryptedNoteResources,
  updateEncryptedResourcesMirror,
} from './resourceList';
import { DATA_DIR, candidateResourcePaths, resShardFolderName, resourceExtension, shardAllocator, TRASH_FOLDER } from './resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

export { ResourceScanIncompleteError };

export class MoveCancelledError extends Error {
  constructor() {
    super('MOVE_CANCELLED');
    this.name = 'MoveCancelledError';
  }
}

export class NoteMountedError extends Error {
  constructor() {
    super('NOTE_WINFSP_MOUNTED');
    this.name = 'NoteMountedError';
  }
}

export class ResourceMoveFailedError extends Error {
  constructor(
    readonly resourceName: string,
    readonly cause: unknown,
  ) {
    super('RESOURCE_MOVE_FAILED');
    this.name = 'ResourceMoveFailedError';
  }
}

export class ResourcePathInvalidError extends Error {
  readonly part = 'folder' as const;
  constructor(readonly value: string) {
    super('RESOURCE_PATH_INVALID');
    this.name = 'ResourcePathInvalidError';
  }
}

export class NoteContentUnresolvedError extends Error {
  constructor(noteId: string) {
    super(`NOTE_CONTENT_UNRESOLVED:${noteId}`);
    this.name = 'NoteContentUnresolvedError';
  }
}

/** A notebook as the copy reads it. */
export interface CopyNotebook extends NotebookRef {
  /** The encrypted-file extension as the notebook info gives it (unused for plain notebooks). */
  fileExtension?: string | null;
}

export type CopyProgress = (current: number, total: number, fileName: string) => void;

const PLAIN_NOTE_FILE = 'note.note';
const keyOf = (nb: NotebookRef): KeyContext => (nb.isEncrypted ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' });
const extOf = (nb: CopyNotebook) => (nb.isEncrypted ? resourceExtension(nb.fileExtension) : '');
const isTrashed = (folder: string | undefined) => !!folder && (folder === TRASH_FOLDER || folder.startsWith(`${TRASH_FOLDER}/`));

async function isMounted(noteId: string): Promise<boolean> {
  try {
    return (await call('is_winfsp_note_mounted', { noteId })) === true;
  } catch {
    return false;
  }
}

async function resolveBody(source: NoteEntry, from: CopyNotebook): Promise<string> {
  if (source.content !== '') return source.content;
  try {
    await openNotebookDb(from);
    const row = await notesDbLoadNoteContent(from.path, { noteId: source.id }, keyOf(from));
    if (typeof row === 'string') return row;
  } catch {
    // the note file is read next
  }
  let body: string | null;
  try {
    if (from.isEncrypted) body = await readEncryptedNoteContent(source.path, from.id, extOf(from));
    else body = parseNoteFile(await fs.readTextFile(joinPath(source.path, DATA_DIR, PLAIN_NOTE_FILE))).body;
  } catch {
    body = null;
  }
  if (body === null) throw new NoteContentUnresolvedError(source.id);
  return body;
}

const asResources = (v: unknown): EncryptedResourceEntry[] =>
  Array.isArray(v) ? (v as EncryptedResourceEntry[]).filter((r) => r && typeof r.id === 'string') : [];
const asFolders = (v: unknown): EncryptedResourceFolderEntry[] =>
  Array.isArray(v) ? (v as EncryptedResourceFolderEntry[]).filter((f) => f && typeof f.id === 'string') : [];

/** An encrypted source's lists: the list file's entries win, the record's others follow. */
async function mergedSourceLists(
  source: NoteEntry,
  from: CopyNotebook,
): Promise<{ resources: EncryptedResourceEntry[]; folders: EncryptedResourceFolderEntry[] }> {
  const read = await _readEncryptedResourcesForMerge(source.path, extOf(from), from.id);
  if (!read.ok) throw new ResourceScanIncompleteError(read.failedPaths.length > 0 ? read.failedPaths : [source.path], read.reason);
  const recorded = asResources(source.encryptedResources);
  const recordedById = new Map(recorded.map((r) => [r.id, r]));
  const listed = new Set(read.resources.map((r) => r.id));
  const resources = [
    ...read.resources.map((r) => {
      const shard = recordedById.get(r.id)?.resShardNum;
      return r.resShardNum === undefined && shard !== undefined ? { ...r, resShardNum: shard } : r;
    }),
    ...recorded.filter((r) => !listed.has(r.id)),
  ];
  const listedFolders = new Set(read.resourceFolders.map((f) => f.id));
  const folders = [...read.resourceFolders, ...asFolders(source.encryptedResourceFolders).filter((f) => !listedFolders.has(f.id))];
  return { resources, folders };
}

/** Opens the destination's database; a missing one is made only where the folder holds no notes. */
async function openDestination(to: CopyNotebook, vaultPath: string): Promise<void> {
  if (!(await notesDbExists({ notebookPath: to.path }))) {
    const check = await firstBuildPrecheck(to.path, to.id, vaultPath, extOf(to));
    if (check.kind === 'has-notes') throw new NotebookRootUnverifiedError(to.path, 'notes-db-absent');
    if (check.kind === 'undecidable') throw new NotebookRootUnverifiedError(to.path, 'exists-failed');
  }
  await openNotebookDb(to, { allowCreate: true });
}

/**
 * Copies a plain note's `resources` tree: folders recreated, files copied. Links are not
 * followed (neither a linked file nor a linked folder is copied), and a file that cannot be
 * read fails the copy.
 */
export async function copyResourceTree(from: string, to: string): Promise<void> {
  if (!(await fs.exists(from))) return;
  await fs.mkdir(to, { recursive: true });
  for (const entry of await fs.readDir(from)) {
    if (entry.isSymlink) continue;
    const src = joinPath(from, entry.name);
    const dst = joinPath(to, entry.name);
    if (entry.isDirectory) await copyResourceTree(src, dst);
    else if (entry.isFile) await fs.copyFile(src, dst);
  }
}

interface Step {
  signal?: AbortSignal;
  onProgress?: CopyProgress;
}

function checkCancel(step: Step): void {
  if (step.signal?.aborted) throw new MoveCancelledError();
}

/** Runs one file of the conversion: cancel check, progress before and after, the failure named. */
async function convertOne(step: Step, index: number, total: number, name: string, work: () => Promise<void>): Promise<void> {
  checkCancel(step);
  step.onProgress?.(index, total, name);
  try {
    await work();
  } catch (err) {
    throw new ResourceMoveFailedError(name, err);
  }
  step.onProgress?.(index + 1, total, name);
}

async function decryptSource(
  sourceFolder: string,
  entry: EncryptedResourceEntry,
  folders: readonly EncryptedResourceFolderEntry[],
  ext: string,
  notebookId: string,
) {
  let last: unknown = null;
  for (const resourcePath of candidateResourcePaths(sourceFolder, entry, folders, ext)) {
    try {
      return await call('decrypt_resource_v2', { resourcePath, notebookId });
    } catch (err) {
      last = err;
    }
  }
  throw last ?? new Error(`resource file missing: ${entry.id}`);
}

interface Converted {
  resources: EncryptedResourceEntry[];
  folders: EncryptedResourceFolderEntry[];
}

/** An encrypted source's resources re-encrypted under the destination's key, with new ids. */
async function reencryptResources(
  step: Step,
  src: { folder: string; resources: EncryptedResourceEntry[]; folders: EncryptedResourceFolderEntry[] },
  from: CopyNotebook,
  to: CopyNotebook,
  noteFolder: string,
): Promise<Converted> {
  const folderIds = new Map(src.folders.map((f) => [f.id, generateShortId(8)]));
  const folders = src.folders.map(({ diskName: _disk, ...f }) => ({
    ...f,
    id: folderIds.get(f.id)!,
    parent: f.parent === null ? null : (folderIds.get(f.parent) ?? null),
  }));
  const nextShard = shardAllocator([]);
  const made = new Set<number>();
  const resources: EncryptedResourceEntry[] = [];
  const toExt = extOf(to);
  for (let i = 0; i < src.resources.length; i++) {
    const entry = src.resources[i]!;
    await convertOne(step, i, src.resources.length, entry.name, async () => {
      const shard = nextShard();
      const shardDir = joinPath(noteFolder, DATA_DIR, resShardFolderName(shard));
      if (!made.has(shard)) await fs.mkdir(shardDir, { recursive: true });
      made.add(shard);
      const id = generateShortId(8);
      const plain = await decryptSource(src.folder, entry, src.folders, extOf(from), from.id);
      const mimeType = entry.mimeType || plain.mime_type;
      await call('encrypt_resource_to_v2', {
        destPath: joinPath(shardDir, id + toExt),
        bytesBase64: plain.bytes_base64,
        mimeType,
        originalName: entry.name,
        notebookId: to.id,
      });
      resources.push({ ...entry, id, resShardNum: shard });
    });
  }
  return { resources, folders };
}

const countFiles = (entries: readonly ResourceScanEntry[]): number =>
  entries.reduce((n, e) => n + (e.kind === 'file' ? 1 : countFiles(e.children ?? [])), 0);

/** A plain source's `resources` tree encrypted under the destination's key. */
async function encryptPlainTree(step: Step, sourceFolder: string, to: CopyNotebook, noteFolder: string): Promise<Converted> {
  const root = joinPath(sourceFolder, 'resources');
  const resources: EncryptedResourceEntry[] = [];
  const folders: EncryptedResourceFolderEntry[] = [];
  if (!(await fs.exists(root))) return { resources, folders };
  const listing = await call('scan_resources_deep', { noteFolderPath: root });
  if (listing.truncated) throw new ResourceScanIncompleteError(listing.failedPaths.length > 0 ? listing.failedPaths : [root]);
  const total = countFiles(listing.entries);
  const nextShard = shardAllocator([]);
  const made = new Set<number>();
  const ext = extOf(to);
  let index = 0;
  const walk = async (entries: readonly ResourceScanEntry[], parent: EncryptedResourceFolderEntry | null): Promise<void> => {
    for (const e of entries) {
      if (e.kind === 'folder') {
        const folder: EncryptedResourceFolderEntry = {
          id: generateShortId(8),
          name: e.name,
          path: parent ? `${parent.path}/${e.name}` : `/${e.name}`,
          parent: parent?.id ?? null,
        };
        folders.push(folder);
        await walk(e.children ?? [], folder);
        continue;
      }
      await convertOne(step, index, total, e.name, async () => {
        const shard = nextShard();
        const shardDir = joinPath(noteFolder, DATA_DIR, resShardFolderName(shard));
        if (!made.has(shard)) await fs.mkdir(shardDir, { recursive: true });
        made.add(shard);
        const id = generateShortId(8);
        const mimeType = getMimeType(e.name);
        // The size is read while the file is encrypted: no round trip of its own.
        const [info] = await Promise.all([
          fs.stat(e.path),
          call('encrypt_file_to_v2', {
            sourcePath: e.path,
            destPath: joinPath(shardDir, id + ext),
            mimeType,
            originalName: e.name,
            notebookId: to.id,
          }),
        ]);
        const size = info.size;
        const now = new Date(sessionNow()).toISOString();
        const entry: EncryptedResourceEntry = { id, name: e.name, mimeType, size, createdAt: now, updatedAt: now, resShardNum: shard };
        if (parent) entry.folder = parent.path;
        resources.push(entry);
      });
      index++;
    }
  };
  await walk(listing.entries, null);
  return { resources, folders };
}

/** An encrypted source's resources decrypted into the plain note's `resources` folder; the body pointed at them. */
async function decryptIntoPlain(
  step: Step,
  src: { folder: string; resources: EncryptedResourceEntry[]; folders: EncryptedResourceFolderEntry[] },
  from: CopyNotebook,
  noteFolder: string,
  body: string,
): Promise<string> {
  const seen = new Set<string>();
  const unique = src.resources.filter((r) => !seen.has(r.id) && seen.add(r.id));
  const placements = plainPlacements(unique, src.folders);
  const madeFolders = new Set<string>();
  for (let i = 0; i < placements.length; i++) {
    const p = placements[i]!;
    await convertOne(step, i, placements.length, p.entry.name, async () => {
      const dir = joinPath(noteFolder, 'resources', ...p.segments);
      if (!madeFolders.has(dir)) await fs.mkdir(dir, { recursive: true });
      madeFolders.add(dir);
      const plain = await decryptSource(src.folder, p.entry, src.folders, extOf(from), from.id);
      await fs.writeFile(
        joinPath(dir, p.fileName),
        Uint8Array.from(atob(plain.bytes_base64), (c) => c.charCodeAt(0)),
        { createNew: true },
      );
    });
  }
  return rewriteForPlain(body, placements, extOf(from));
}

const msOf = (iso: string | undefined, now: number) => {
  const ms = iso ? Date.parse(iso) : NaN;
  return Number.isFinite(ms) ? ms : now;
};

function visibleCounts(resources: readonly EncryptedResourceEntry[]): { files: number; images: number } {
  const live = resources.filter((r) => !isTrashed(r.folder));
  const images = live.filter((r) => r.mimeType?.startsWith('image/')).length;
  return { files: live.length - images, images };
}

/**
 * Copies `source` (of `from`) into `to` as a new note and returns its record. Progress and
 * cancelling apply while resource files are converted (a side is encrypted).
 */
export async function moveNoteToNotebook(
  source: NoteEntry,
  from: CopyNotebook,
  to: CopyNotebook,
  vaultPath: string,
  onProgress?: CopyProgress | null,
  signal?: AbortSignal | null,
  memberFolioIds?: readonly string[] | null,
): Promise<NoteEntry> {
  if (await isMounted(source.id)) throw new NoteMountedError();
  const body = await resolveBody(source, from);
  const lists = from.isEncrypted ? await mergedSourceLists(source, from) : null;
  if (lists && !to.isEncrypted) {
    const bad = firstInvalidFolderSegment(lists.resources, lists.folders);
    if (bad !== null) throw new ResourcePathInvalidError(bad);
  }
  await openDestination(to, vaultPath);
  const { id, shardNum, folder } = await makeNoteFolder(to, {});
  const step: Step = { signal: signal ?? undefined, onProgress: onProgress ?? undefined };
  const now = sessionNow();
  const nowIso = new Date(now).toISOString();
  const createdMs = msOf(source.createdAt, now);
  const createdIso = new Date(createdMs).toISOString();
  const folioIds = memberFolioIds && memberFolioIds.length > 0 ? [...memberFolioIds] : null;
  const src = lists ? { folder: source.path, ...lists } : null;
  try {
    let content = body;
    let converted: Converted | null = null;
    let thumbnail: { id: string; mime: string | null; explicit: boolean } | null = null;
    if (to.isEncrypted) {
      converted = src ? await reencryptResources(step, src, from, to, folder) : await encryptPlainTree(step, source.path, to, folder);
      const saved = await saveEncryptedNoteResources(folder, converted.resources, converted.folders, extOf(to), to.id);
      if (src) {
        content = rewriteForEncrypted(body, src.resources, extOf(from));
        const at = source.thumbnailResourceId ? src.resources.findIndex((r) => r.id === source.thumbnailResourceId) : -1;
        const copied = at >= 0 ? converted.resources[at] : undefined;
        if (copied)
          thumbnail = { id: copied.id, mime: source.thumbnailMime ?? copied.mimeType ?? null, explicit: source.thumbnailExplicit === true };
      }
      converted = { resources: saved.resources, folders: saved.resourceFolders };
      const blob = await encryptNoteData(
        JSON.stringify({
          id,
          title: source.title,
          content,
          tags: source.tags,
          isPinned: false,
          createdAt: createdIso,
          updatedAt: nowIso,
          theme: source.theme || 'default',
          lineSpacing: source.lineSpacing,
        }),
        to.id,
      );
      await fs.writeTextFile(joinPath(folder, DATA_DIR, `note${extOf(to)}`), JSON.stringify(blob));
    } else {
      const noteFile = joinPath(folder, DATA_DIR, PLAIN_NOTE_FILE);
      const writeNote = (text: string) =>
        fs.writeTextFile(
          noteFile,
          serializeNoteFile(
            {
              id,
              title: source.title,
              created: createdIso,
              updated: nowIso,
              tags: source.tags,
              theme: source.theme || 'default',
              isPinned: false,
            },
            text,
          ),
        );
      if (src) {
        await writeNote(body);
        content = await decryptIntoPlain(step, src, from, folder, body);
        if (content !== body) await writeNote(content);
      } else {
        await writeNote(body);
        await copyResourceTree(joinPath(source.path, 'resources'), joinPath(folder, 'resources'));
      }
    }
    const info: Record<string, unknown> = { id, title: source.title, notebookId: to.id, createdAt: source.createdAt, updatedAt: nowIso };
    if (source.facetValues && Object.keys(source.facetValues).length > 0) info.facetValues = source.facetValues;
    if (source.isLiked) info.isLiked = true;
    if (source.isBookmarked) info.isBookmarked = true;
    if (source.diaryPinnedAt) info.diaryPinnedAt = source.diaryPinnedAt;
    if (source.scheduledAt) info.scheduledAt = source.scheduledAt;
    if (folioIds) info.memberFolioIds = folioIds;
    await writeNoteinfo(to, folder, info as unknown as NoteinfoFields);

    const row: NoteRow = {
      id,
      title: source.title,
      content,
      tags: JSON.stringify(source.tags ?? []),
      theme: source.theme || 'default',
      is_pinned: false,
      folio_id: null,
      sort_order: null,
      thumbnail_src: null,
      created_at: createdMs,
      updated_at: now,
      is_liked: source.isLiked === true,
      is_bookmarked: source.isBookmarked === true,
      facet_values: source.facetValues && Object.keys(source.facetValues).length > 0 ? JSON.stringify(source.facetValues) : null,
      diary_pinned_at: source.diaryPinnedAt ?? null,
      scheduled_at: source.scheduledAt ?? null,
      member_folio_ids: folioIds ? JSON.stringify(folioIds) : null,
      shard_num: shardNum,
    };
    const key = keyOf(to);
    await notesDbUpsertNote(to.path, { row }, key);
    if (converted)
      await updateEncryptedResourcesMirror(to.path, id, folder, { resources: converted.resources, resourceFolders: converted.folders });
    if (thumbnail)
      await notesDbUpdateThumbnail(
        to.path,
        id,
        { thumbnailResourceId: thumbnail.id, thumbnailMime: thumbnail.mime, thumbExplicit: thumbnail.explicit },
        key,
      ).catch(() => undefined);
    markNoteCountDirty(to.path);
    recordMetaIndexRow(
      to.path,
      to.isEncrypted,
      {
        id,
        title: row.title,
        folio_id: null,
        member_folio_ids: row.member_folio_ids ?? null,
        tags: row.tags,
        facet_values: row.facet_values ?? null,
        is_liked: row.is_liked ?? null,
        is_bookmarked: row.is_bookmarked ?? null,
        scheduled_at: row.scheduled_at ?? null,
        diary_pinned_at: row.diary_pinned_at ?? null,
      },
      to.isEncrypted ? to.id : null,
    );

    const record: NoteEntry = {
      ...source,
      id,
      notebookId: to.id,
      content,
      path: folder,
      notePath: joinPath(folder, DATA_DIR, to.isEncrypted ? `note${extOf(to)}` : PLAIN_NOTE_FILE),
      isPinned: false,
      isEncrypted: to.isEncrypted,
      createdAt: createdIso,
      createdAtMs: createdMs,
      updatedAt: nowIso,
      memberFolioIds: folioIds ?? [],
      shardNum,
      thumbnailSrc: undefined,
      thumbnailResourceId: thumbnail?.id,
      thumbnailMime: thumbnail?.id ? (thumbnail.mime ?? undefined) : undefined,
      thumbnailExplicit: thumbnail?.explicit ? true : undefined,
      encryptedResources: converted ? converted.resources : undefined,
      encryptedResourceFolders: converted ? converted.folders : undefined,
      resources: converted ? visibleCounts(converted.resources) : src ? visibleCounts(src.resources) : source.resources,
    };
    return record;
  } catch (err) {
    await fs.remove(folder, { recursive: true }).catch(() => undefined);
    throw err;
  }
}
