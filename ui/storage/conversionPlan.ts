// The plan of a notebook conversion: read from the source by a reader for its encoding before
// anything is written. For every note it says what the destination's note will hold (body,
// resources with their final names, history files) and which of its files are left behind;
// the writers then work from the plan alone.

import { notesDbLoadNoteContent } from '../client/commands';
import { getMimeType, joinPath } from '../client/helpers';
import { parseNoteFile } from '../client/noteBody';
import { call } from '../client/invoke';
import type { NoteMeta, ResourceV2Header } from '../client/records';
import { fs, type WalkedFile } from '../client/shell';
import { classificationIssue, classifyNoteFile, classifyRootFile, type ClassificationEntry } from './conversionClassify';
import {
  ConversionEncodingError,
  NOTE_BODY_SUBJECT,
  PreservationAbortedError,
  gateIssue,
  type PreservationDirection,
  type PreservationIssue,
} from './conversionIssues';
import { notebookInfoIssues, type SourceNotebookInfo } from './conversionNotebookInfo';
import { facetDefinitionIssues, legacyFolioIssues, readSavedSearches } from './conversionRootFiles';
import { HISTORY_DIR } from './history';
import { readEncryptedNoteContent, shardFolderName } from './noteBodies';
import {
  folderSegments,
  isPlainFolderSegment,
  rewriteSources,
  safeFileName,
  storedReference,
  uniqueIgnoringCase,
  resolveStoredReference,
  displayUrlResourceId,
  referencePart,
} from './noteCopyNames';
import { ResourceScanIncompleteError, _readEncryptedResourcesForMerge } from './resourceList';
import { candidateResourcePaths, DATA_DIR, resourceExtension, TRASH_FOLDER } from './resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

export interface ConversionNotebook {
  id: string;
  path: string;
  isEncrypted: boolean;
  fileExtension?: string;
}

/** A resource as the destination will hold it; `id` is still the source's. */
export interface PlannedResource extends EncryptedResourceEntry {
  sourcePath: string;
}

export interface PlannedHistory {
  name: string;
  path: string;
  encrypted: boolean;
}

export interface NotePlan {
  noteId: string;
  /** The source note folder, and the same relative to the notebook. */
  folder: string;
  relFolder: string;
  row: NoteMeta;
  body: {
    title: string;
    tags: string;
    isPinned: boolean;
    theme: string;
    lineSpacing: string | null;
    createdAt: number;
    updatedAt: number;
    content: string;
  };
  resources: PlannedResource[];
  resourceFolders: EncryptedResourceFolderEntry[];
  sourcePaths: Record<string, string>;
  history: PlannedHistory[];
  /** Files the rules do not place in the destination note, with their disposition. */
  orphans: (ClassificationEntry & { path: string })[];
  residual: ClassificationEntry[];
  folderStatus: 'ok' | 'missing';
  /** Reference text of the source body to the resource id it names. */
  refIndex: Map<string, string>;
}

export interface NotePlanResult {
  plan: NotePlan | null;
  issues: PreservationIssue[];
}

export interface RootInventory {
  entries: ClassificationEntry[];
  issues: PreservationIssue[];
  /** The source's settings file as read (the backup only when the file itself is unreadable). */
  notebookInfo: SourceNotebookInfo;
  /** The saved searches as the source holds them, opened; null when there are none to carry. */
  savedSearches: unknown;
}

async function readJsonObject(path: string): Promise<Record<string, unknown> | null> {
  try {
    const v = JSON.parse(await fs.readTextFile(path)) as unknown;
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The settings file of a notebook, falling back to its backup. */
export async function readSourceNotebookInfo(notebookPath: string): Promise<SourceNotebookInfo> {
  const info = await readJsonObject(joinPath(notebookPath, '.notebookinfo'));
  if (info) return { info, fromBackup: false };
  const bak = await readJsonObject(joinPath(notebookPath, '.notebookinfo.bak'));
  return { info: bak, fromBackup: bak !== null };
}

/** The note rows of the source and their bodies; the database session is the caller's. */
export interface SourceRows {
  rows: () => Promise<NoteMeta[]>;
}

const isTrashFolder = (folder: string | undefined) => !!folder && (folder === TRASH_FOLDER || folder.startsWith(`${TRASH_FOLDER}/`));

/** Every file below `dir` folder by folder, for a tree too large for one answer. */
async function walkByFolder(dir: string): Promise<{ files: WalkedFile[]; failed: string[] }> {
  const files: WalkedFile[] = [];
  const failed: string[] = [];
  const visit = async (rel: string): Promise<void> => {
    let entries;
    try {
      entries = await fs.readDir(rel ? joinPath(dir, rel) : dir);
    } catch {
      failed.push(rel);
      return;
    }
    for (const e of entries) {
      const child = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory && !e.isSymlink) await visit(child);
      else files.push({ path: child, size: -1, mtime: -1, isFile: e.isFile, isSymlink: true });
    }
  };
  await visit('');
  return { files, failed };
}

/**
 * Every file below `dir` with its size and time, as paths relative to it; an unreadable folder
 * is named in `failed` ('' for `dir` itself). One call lists the whole tree; an entry marked
 * as a link carries no size of its own, so a caller that needs one stats it.
 */
export async function walkTree(dir: string): Promise<{ files: WalkedFile[]; failed: string[] }> {
  try {
    return await fs.walk(dir);
  } catch (err) {
    if (/no room for the walk/.test(String(err))) return walkByFolder(dir);
    return { files: [], failed: [''] };
  }
}

/** Every file below `dir`, as paths relative to it; an unreadable folder is named in `failed`. */
export async function walkFiles(dir: string): Promise<{ files: string[]; failed: string[] }> {
  const { files, failed } = await walkTree(dir);
  return { files: files.map((f) => f.path), failed };
}

/** The files of a note folder; an unreadable history folder asks for a retry, any other stops the scan. */
async function listNoteFolder(folder: string): Promise<{ files: string[]; walked: Map<string, WalkedFile> }> {
  const tree = await walkTree(folder);
  const listing = { files: tree.files.map((f) => f.path), failed: tree.failed, walked: new Map(tree.files.map((f) => [f.path, f])) };
  // A note whose row holds its body may have no folder at all (never written, or not synced
  // here yet): it has no files to carry, which is not a failed read.
  if (listing.failed.length === 1 && listing.failed[0] === '' && !(await fs.exists(folder).catch(() => true)))
    return { files: [], walked: new Map() };
  if (listing.failed.some((f) => f === HISTORY_DIR || f.startsWith(`${HISTORY_DIR}/`))) {
    throw new PreservationAbortedError('read_failed_retry', [gateIssue('source-changed', HISTORY_DIR, { detail: 'history readFailed' })]);
  }
  if (listing.failed.length > 0) throw new ResourceScanIncompleteError(listing.failed.map((f) => (f ? joinPath(folder, f) : folder)));
  return listing;
}

/** Final names unique per folder (without case) in the order given, with the folders they make. */
export function uniqueNames<R extends { name: string; folder?: string }>(resources: readonly R[]): R[] {
  const taken = new Map<string, Set<string>>();
  return resources.map((r) => {
    const key = folderSegments(r.folder).join('/').toLowerCase();
    let used = taken.get(key);
    if (!used) taken.set(key, (used = new Set()));
    const name = uniqueIgnoringCase(safeFileName(r.name), used);
    used.add(name.toLowerCase());
    return name === r.name ? r : { ...r, name };
  });
}

/** Folder entries for every folder path the resources use, parents first. */
export function foldersFor(
  resources: readonly { folder?: string }[],
  known: readonly EncryptedResourceFolderEntry[],
  newId: () => string,
): EncryptedResourceFolderEntry[] {
  const byPath = new Map(known.map((f) => [f.path, f]));
  const out = [...known];
  for (const r of resources) {
    const segs = folderSegments(r.folder);
    let parent = null as EncryptedResourceFolderEntry | null;
    for (let i = 0; i < segs.length; i++) {
      const path = `/${segs.slice(0, i + 1).join('/')}`;
      let f = byPath.get(path);
      if (!f) {
        f = { id: newId(), name: segs[i]!, path, parent: parent?.id ?? null };
        byPath.set(path, f);
        out.push(f);
      }
      parent = f;
    }
  }
  return out;
}

function unsafeIssues(noteId: string, relFolder: string, resources: readonly { name: string; folder?: string }[]): PreservationIssue[] {
  const out: PreservationIssue[] = [];
  for (const r of resources) {
    const segs = (r.folder ?? '').split('/').filter((s) => s !== '');
    if (!isPlainFolderSegment(r.name) || r.name.includes('\\') || segs.some((s) => !isPlainFolderSegment(s))) {
      out.push(gateIssue('unsafe-resource-path', relFolder, { noteId, detail: `${r.folder ?? '/'}:${r.name}` }));
    }
  }
  return out;
}

/**
 * The destination body: every reference the index resolves points at the resource's final
 * place; the rest are returned as unresolved.
 */
export function rewriteBody(
  content: string,
  resolve: (value: string) => string | null | undefined,
): { content: string; unresolved: string[] } {
  const unresolved: string[] = [];
  const out = rewriteSources(content, (value) => {
    const next = resolve(value);
    if (next === undefined) return null;
    if (next === null) {
      unresolved.push(value);
      return null;
    }
    return next === value ? null : next;
  });
  return { content: out, unresolved };
}

/** The stored reference of a planned resource (both encodings resolve it through the note's list). */
export const referenceOf = (r: Pick<EncryptedResourceEntry, 'name' | 'folder'>) => storedReference(folderSegments(r.folder), r.name);

function bodyOf(row: NoteMeta, content: string): NotePlan['body'] {
  return {
    title: row.title,
    tags: row.tags,
    isPinned: row.is_pinned,
    theme: row.theme,
    lineSpacing: row.line_spacing,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
    content,
  };
}

function notePlanBase(nb: ConversionNotebook, row: NoteMeta): { folder: string; relFolder: string } {
  const relFolder = `${shardFolderName(row.shard_num ?? 1)}/${row.id}`;
  return { folder: joinPath(nb.path, relFolder), relFolder };
}

/** The history files of a note folder, by name. */
async function historyOf(folder: string, files: readonly string[]): Promise<PlannedHistory[]> {
  return files
    .filter((f) => f.startsWith(`${HISTORY_DIR}/`) && classifyNoteFile(f).ruleId === 'history')
    .map((f) => ({ name: f.slice(HISTORY_DIR.length + 1), path: joinPath(folder, f), encrypted: f.endsWith('.enc') }))
    .sort((a, b) => (a.name < b.name ? -1 : 1));
}

abstract class NotebookReader {
  constructor(
    readonly notebook: ConversionNotebook,
    readonly direction: PreservationDirection,
    protected readonly source: SourceRows,
  ) {}

  /** The rows of the notes to carry, the trashed ones left out, with the inventory's issues. */
  async inventoryNotes(): Promise<{ notes: NoteMeta[]; issues: PreservationIssue[] }> {
    const rows = await this.source.rows();
    const issues: PreservationIssue[] = [];
    const live = rows.filter((r) => r.trashed_at === null || r.trashed_at === undefined);
    const byFolder = new Set(live.map((r) => notePlanBase(this.notebook, r).relFolder));
    let shards: string[] = [];
    try {
      shards = (await fs.readDir(this.notebook.path)).filter((e) => e.isDirectory && /^shard_\d{4}$/.test(e.name)).map((e) => e.name);
    } catch {
      issues.push(gateIssue('source-unstable', '', { detail: '走査できないディレクトリ' }));
    }
    const rowFolders = new Set<string>();
    for (const shard of shards) {
      let names: string[];
      try {
        names = (await fs.readDir(joinPath(this.notebook.path, shard))).filter((e) => e.isDirectory).map((e) => e.name);
      } catch {
        issues.push(gateIssue('source-unstable', shard, { detail: '走査できないディレクトリ' }));
        continue;
      }
      for (const name of names) {
        const rel = `${shard}/${name}`;
        rowFolders.add(rel);
        if (!byFolder.has(rel) && !rows.some((r) => notePlanBase(this.notebook, r).relFolder === rel)) {
          const { files } = await walkFiles(joinPath(this.notebook.path, rel));
          issues.push(gateIssue('orphan-folder', rel, files.length > 0 ? { files: files.map((f) => ({ relPath: `${rel}/${f}` })) } : {}));
        }
      }
    }
    const notes: NoteMeta[] = [];
    for (const r of live) {
      const rel = notePlanBase(this.notebook, r).relFolder;
      if (!rowFolders.has(rel)) issues.push(gateIssue('db-row-missing-note', rel, { noteId: r.id }));
      notes.push(r);
    }
    // Trashed notes are reported from the database probe (see the preflight).
    return { notes, issues };
  }

  /**
   * The classified root entries and the issues of unknown or conflicting ones, of lists older
   * versions kept in files the copy drops, and of saved searches that cannot be read.
   * `rowCounts` are the source database's rows per table.
   */
  async inventoryNotebookRoot(rowCounts: Readonly<Record<string, number>> = {}): Promise<RootInventory> {
    const issues: PreservationIssue[] = [];
    const entries: ClassificationEntry[] = [];
    let names: { name: string; isDirectory: boolean }[] = [];
    try {
      names = await fs.readDir(this.notebook.path);
    } catch {
      issues.push(gateIssue('source-unstable', '', { detail: '走査できないディレクトリ' }));
    }
    for (const e of names) {
      if (e.isDirectory && /^shard_\d{4}$/.test(e.name)) continue;
      const entry = classifyRootFile(e.name);
      entries.push(entry);
      const issue = classificationIssue(entry, e.name);
      if (issue) issues.push(issue);
    }
    const notebookInfo = await readSourceNotebookInfo(this.notebook.path);
    issues.push(...notebookInfoIssues(this.direction, notebookInfo));
    issues.push(...(await legacyFolioIssues(this.notebook)));
    issues.push(...(await facetDefinitionIssues(this.notebook, notebookInfo, rowCounts)));
    const saved = await readSavedSearches(this.notebook);
    issues.push(...saved.issues);
    return { entries, issues, notebookInfo, savedSearches: saved.document };
  }

  abstract planNote(row: NoteMeta): Promise<NotePlanResult>;

  /** Files of the note folder that no resource or history entry accounts for, classified. */
  protected classifyRest(
    plan: Pick<NotePlan, 'folder' | 'relFolder' | 'noteId'>,
    files: readonly string[],
    placed: ReadonlySet<string>,
    ext: string,
    issues: PreservationIssue[],
  ) {
    const orphans: NotePlan['orphans'] = [];
    const residual: ClassificationEntry[] = [];
    for (const f of files) {
      if (placed.has(f)) continue;
      const entry = classifyNoteFile(f, ext);
      const issue = classificationIssue(entry, `${plan.relFolder}/${f}`, plan.noteId);
      if (issue) issues.push(issue);
      if (entry.ruleId === 'resource' || entry.ruleId === 'unknown') orphans.push({ ...entry, path: joinPath(plan.folder, f) });
      else residual.push(entry);
    }
    return { orphans, residual };
  }
}

/** Reads a plain notebook (the source of "setup"): bodies from the rows, resources from `resources/` and `images/`. */
export class PlainNotebookReader extends NotebookReader {
  constructor(notebook: ConversionNotebook, source: SourceRows, readContent: (row: NoteMeta) => Promise<string | null>) {
    if (notebook.isEncrypted) throw new ConversionEncodingError('PlainNotebookReader: 平文ブック専用');
    super(notebook, 'setup', source);
    this.readContent = readContent;
  }
  private readonly readContent: (row: NoteMeta) => Promise<string | null>;

  async planNote(row: NoteMeta): Promise<NotePlanResult> {
    const { folder, relFolder } = notePlanBase(this.notebook, row);
    const issues: PreservationIssue[] = [];
    const listing = await listNoteFolder(folder);
    const fromRow = await this.readContent(row);
    let content = fromRow;
    if (content === null || content === '') {
      try {
        content = parseNoteFile(await fs.readTextFile(joinPath(folder, DATA_DIR, 'note.note'))).body;
      } catch {
        // An empty row with no note file is an empty note, not a lost one.
        content = fromRow;
      }
    }
    if (content === null) {
      issues.push(gateIssue('missing-body', relFolder, { noteId: row.id, subject: NOTE_BODY_SUBJECT }));
      content = '';
    }
    const placed = new Set<string>();
    const found: { f: string; name: string; folder: string | null }[] = [];
    for (const f of listing.files) {
      const resourceRule = classifyNoteFile(f, '').ruleId;
      if (resourceRule !== 'plain-resource' && resourceRule !== 'legacy-images') continue;
      placed.add(f);
      const inside = resourceRule === 'plain-resource' ? f.slice('resources/'.length) : f;
      const slash = inside.lastIndexOf('/');
      const name = inside.slice(slash + 1);
      if (name !== '' && !/^(thumbs\.db|\.ds_store|desktop\.ini)$/i.test(name))
        found.push({ f, name, folder: slash > 0 ? `/${inside.slice(0, slash)}` : null });
    }
    // The sizes are read all at once: one round trip per file would dominate a large note.
    // The walk described each file as it is; only a link is asked for what it leads to.
    const stats = await Promise.all(
      found.map(({ f }) => {
        const walked = listing.walked.get(f);
        return walked && !walked.isSymlink ? walked : fs.stat(joinPath(folder, f)).catch(() => null);
      }),
    );
    const raw: PlannedResource[] = found.map(({ f, name, folder: virtual }, i) => {
      const st = stats[i];
      if (!st) throw new ResourceScanIncompleteError([joinPath(folder, f)]);
      const at = new Date(st.mtime).toISOString();
      const entry: PlannedResource = {
        id: f,
        name,
        mimeType: getMimeType(name),
        size: st.size,
        createdAt: at,
        updatedAt: at,
        sourcePath: joinPath(folder, f),
      };
      if (virtual) entry.folder = virtual;
      return entry;
    });
    issues.push(...unsafeIssues(row.id, relFolder, raw));
    const resources = uniqueNames(raw);
    const byOriginal = new Map(raw.map((r, i) => [r.id, resources[i]!]));
    const history = await historyOf(folder, listing.files);
    for (const h of history) placed.add(`${HISTORY_DIR}/${h.name}`);
    const refIndex = new Map<string, string>();
    const entries = raw.map((r) => ({ ...r }));
    const resolve = (value: string) => {
      const part = referencePart(value);
      if (part === null) return undefined;
      const hit = resolveStoredReference(part, entries);
      if (!hit) return null;
      refIndex.set(value, hit.id);
      return referenceOf(byOriginal.get(hit.id)!);
    };
    const rewritten = rewriteBody(content, resolve);
    for (const ref of rewritten.unresolved) issues.push(gateIssue('unresolved-ref', relFolder, { noteId: row.id, detail: ref }));
    const rest = this.classifyRest({ folder, relFolder, noteId: row.id }, listing.files, placed, '.dat', issues);
    const sourcePaths = Object.fromEntries(resources.map((r) => [r.id, r.sourcePath]));
    const plan: NotePlan = {
      noteId: row.id,
      folder,
      relFolder,
      row,
      body: bodyOf(row, rewritten.content),
      resources,
      resourceFolders: [],
      sourcePaths,
      history,
      orphans: rest.orphans,
      residual: rest.residual,
      folderStatus: 'ok',
      refIndex,
    };
    return { plan, issues };
  }
}

/** Reads an encrypted notebook (the source of "remove" and "rebuild"). */
export class EncryptedNotebookReader extends NotebookReader {
  readonly ext: string;
  constructor(notebook: ConversionNotebook, direction: 'remove' | 'rebuild', source: SourceRows) {
    if (!notebook.isEncrypted) throw new ConversionEncodingError('EncryptedNotebookReader: 暗号化ブック専用');
    super(notebook, direction, source);
    this.ext = resourceExtension(notebook.fileExtension);
    this.orphanProbe = backEndOrphanProbe(notebook.id);
  }

  orphanProbe: OrphanProbe;

  /**
   * Resource files the list lacks but the body names (by id, or by name when exactly one such
   * file carries it) come back as resources when their header has a name and the whole file
   * reads; the others stay orphans. `placed` gains the rescued files.
   */
  private async rescueOrphans(
    noteId: string,
    folder: string,
    content: string,
    files: readonly string[],
    placed: Set<string>,
  ): Promise<PlannedResource[]> {
    const candidates = files.filter((f) => !placed.has(f) && classifyNoteFile(f, this.ext).ruleId === 'resource');
    if (candidates.length === 0) return [];
    const refs: string[] = [];
    rewriteSources(content, (v) => {
      refs.push(v);
      return null;
    });
    const idOf = (f: string) => f.slice(f.lastIndexOf('/') + 1).replace(/\.[^.]*$/, '');
    const byId = new Map(candidates.map((f) => [idOf(f), f]));
    const wanted = new Set<string>();
    const byName: string[] = [];
    for (const v of refs) {
      const id = displayUrlResourceId(v, this.ext) ?? (v.endsWith(this.ext) ? v.slice(0, -this.ext.length) : null);
      if (id !== null && byId.has(id)) wanted.add(byId.get(id)!);
      else if (referencePart(v) !== null) byName.push(referencePart(v)!);
    }
    const headers = new Map<string, ResourceV2Header>();
    for (const f of candidates)
      headers.set(f, await this.orphanProbe.header(joinPath(folder, f)).catch((): ResourceV2Header => ({ kind: 'invalid' })));
    for (const ref of byName) {
      const inside = ref.slice('resources/'.length);
      const name = inside.slice(inside.lastIndexOf('/') + 1);
      const named = candidates.filter((f) => {
        const h = headers.get(f);
        return h?.kind === 'v2v3' && h.name === name;
      });
      if (named.length === 1) wanted.add(named[0]!);
    }
    const out: PlannedResource[] = [];
    for (const f of wanted) {
      const h = headers.get(f)!;
      const path = joinPath(folder, f);
      if (h.kind !== 'v2v3' || !h.name || !(await this.orphanProbe.intact(path))) {
        console.warn(`[planRebuildNote] 孤児ファイルの構造が不正なため救済しない note=${noteId} id=${idOf(f)}`);
        continue;
      }
      const at = new Date().toISOString();
      out.push({
        id: idOf(f),
        name: h.name,
        mimeType: h.mime || 'application/octet-stream',
        size: h.size,
        createdAt: at,
        updatedAt: at,
        sourcePath: path,
      });
      placed.add(f);
    }
    return out;
  }

  async planNote(row: NoteMeta): Promise<NotePlanResult> {
    const { folder, relFolder } = notePlanBase(this.notebook, row);
    const issues: PreservationIssue[] = [];
    const listing = await listNoteFolder(folder);
    let content: string | null;
    try {
      const text = await notesDbLoadNoteContent(this.notebook.path, { noteId: row.id }, { overrideNotebookId: this.notebook.id });
      content = typeof text === 'string' ? text : null;
    } catch {
      content = null;
    }
    if (content === null || content === '')
      content = (await readEncryptedNoteContent(folder, this.notebook.id, this.ext).catch(() => null)) ?? content;
    if (content === null) {
      issues.push(gateIssue('missing-body', relFolder, { noteId: row.id, subject: NOTE_BODY_SUBJECT }));
      content = '';
    }
    const read = await _readEncryptedResourcesForMerge(folder, this.ext, this.notebook.id);
    if (!read.ok) throw new ResourceScanIncompleteError(read.failedPaths.length > 0 ? read.failedPaths : [folder], read.reason);
    const recorded = parseList<EncryptedResourceEntry>(row.encrypted_resources);
    const listedIds = new Set(read.resources.map((r) => r.id));
    const merged = [...read.resources, ...recorded.filter((r) => !listedIds.has(r.id))];
    const folderIds = new Set(read.resourceFolders.map((f) => f.id));
    const folders = [
      ...read.resourceFolders,
      ...parseList<EncryptedResourceFolderEntry>(row.encrypted_resource_folders).filter((f) => !folderIds.has(f.id)),
    ];
    const onDisk = new Set(listing.files.map((f) => joinPath(folder, f)));
    const placed = new Set<string>();
    const raw: PlannedResource[] = [];
    for (const r of merged) {
      const path = candidateResourcePaths(folder, r, folders, this.ext).find((p) => onDisk.has(p));
      if (!path) {
        if (!isTrashFolder(r.folder))
          issues.push(gateIssue('missing-body', relFolder, { noteId: row.id, subject: r.name, detail: r.name }));
        continue;
      }
      placed.add(path.slice(folder.length + 1));
      raw.push({ ...r, sourcePath: path });
    }
    raw.push(...(await this.rescueOrphans(row.id, folder, content, listing.files, placed)));
    issues.push(...unsafeIssues(row.id, relFolder, raw));
    const resources = this.direction === 'remove' ? uniqueNames(raw) : raw;
    const byId = new Map(resources.map((r) => [r.id, r]));
    const refIndex = new Map<string, string>();
    const rewritten = rewriteBody(content, (value) => {
      // A bare "<id><ext>" names a resource file of the note even when the list lacks it.
      const bare =
        this.ext !== '' && !value.includes('/') && classifyNoteFile(`${DATA_DIR}/${value}`, this.ext).ruleId === 'resource'
          ? value.slice(0, -this.ext.length)
          : null;
      const id = displayUrlResourceId(value, this.ext) ?? bare;
      const hit =
        id !== null
          ? byId.get(id)
          : (() => {
              const part = referencePart(value);
              return part === null ? undefined : (resolveStoredReference(part, raw) ?? null);
            })();
      if (hit === undefined) return id === null ? undefined : null;
      if (hit === null) return null;
      refIndex.set(value, hit.id);
      return referenceOf(byId.get(hit.id)!);
    });
    for (const ref of rewritten.unresolved) issues.push(gateIssue('unresolved-ref', relFolder, { noteId: row.id, detail: ref }));
    const history = await historyOf(folder, listing.files);
    for (const h of history) placed.add(`${HISTORY_DIR}/${h.name}`);
    const rest = this.classifyRest({ folder, relFolder, noteId: row.id }, listing.files, placed, this.ext, issues);
    const plan: NotePlan = {
      noteId: row.id,
      folder,
      relFolder,
      row,
      body: bodyOf(row, rewritten.content),
      resources,
      resourceFolders: folders,
      sourcePaths: Object.fromEntries(resources.map((r) => [r.id, r.sourcePath])),
      history,
      orphans: rest.orphans,
      residual: rest.residual,
      folderStatus: 'ok',
      refIndex,
    };
    return { plan, issues };
  }
}

export interface OrphanProbe {
  header: (path: string) => Promise<ResourceV2Header>;
  /** Whether the whole file reads back as a resource of the notebook (every chunk authenticated). */
  intact: (path: string) => Promise<boolean>;
}

const backEndOrphanProbe = (notebookId: string): OrphanProbe => ({
  header: (resourcePath) => call('read_resource_v2_header', { resourcePath, notebookId }),
  intact: (resourcePath) =>
    call('decrypt_resource_v2', { resourcePath, notebookId }).then(
      () => true,
      () => false,
    ),
});

function parseList<T extends { id: unknown }>(text: string | null): T[] {
  if (!text) return [];
  try {
    const v = JSON.parse(text) as unknown;
    return Array.isArray(v) ? (v as T[]).filter((x) => x && typeof x.id === 'string') : [];
  } catch {
    return [];
  }
}

/** Destination paths (relative to the notebook) the run checks for length before it starts. */
export function plannedDestRelPaths(plans: readonly NotePlan[], encrypted: boolean, ext: string): string[] {
  const out = ['notes.db', '.notebookinfo', '.folioindex', '.pinindex', '.orderindex', '.metaindex', '.facetindex'];
  const x = 'x'.repeat(32);
  for (const p of plans) {
    out.push(`${p.relFolder}/.noteinfo`, `${p.relFolder}/${DATA_DIR}/note${encrypted ? ext : '.note'}`);
    if (encrypted) {
      out.push(`${p.relFolder}/${DATA_DIR}/resources${ext}`);
      for (const _ of p.resources) out.push(`${p.relFolder}/${DATA_DIR}/res_0001/${x}${ext}`);
    } else {
      for (const r of p.resources) out.push(`${p.relFolder}/resources${r.folder && r.folder !== '/' ? r.folder : ''}/${r.name}`);
    }
    for (const h of p.history) out.push(`${p.relFolder}/${HISTORY_DIR}/${h.name}`);
  }
  return out;
}

/** Plans every note, several at a time, in the rows' order; issues in the same order. */
export async function planNotes(
  reader: { planNote(row: NoteMeta): Promise<NotePlanResult> },
  rows: readonly NoteMeta[],
  concurrency = 8,
): Promise<{ plans: NotePlan[]; issues: PreservationIssue[] }> {
  const results: NotePlanResult[] = new Array(rows.length);
  let next = 0;
  const worker = async () => {
    while (next < rows.length) {
      const i = next++;
      results[i] = await reader.planNote(rows[i]!);
    }
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, rows.length) }, worker));
  return { plans: results.flatMap((r) => (r.plan ? [r.plan] : [])), issues: results.flatMap((r) => r.issues) };
}
