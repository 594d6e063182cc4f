// The writers of a notebook conversion: from the plan alone they fill the staging copy with
// the destination's notes, in groups of 20 with a cancel and session check before each group,
// and record what the database patch needs. Resource bytes never pass through the interface:
// the back end encrypts, re-keys or decrypts them file to file.

import {
  batchEncryptFiles,
  batchRekeyFiles,
  createDirs,
  decryptResourceToFile,
  migratePhase3Batch,
  setHiddenAttribute,
} from '../client/commands';
import { call } from '../client/invoke';
import { decryptNoteData, encryptNoteData } from '../client/commandWrappers';
import { generateShortId, joinPath } from '../client/helpers';
import type { EncryptedBlob, FileEncryptJob, FileRekeyJob, Phase3Item } from '../client/records';
import { fs } from '../client/shell';
import type { FolioPatch, WrittenNoteRecord } from './conversionDbPatch';
import { ConversionEncodingError, PreservationAbortedError, WriterCancelledError, type PreservationDirection } from './conversionIssues';
import { foldersFor, referenceOf, rewriteBody, type ConversionNotebook, type NotePlan, type PlannedResource } from './conversionPlan';
import { HISTORY_DIR } from './history';
import { serializeNoteFile } from '../client/noteBody';
import { folderSegments, isPlainFolderSegment, referencePart, resolveStoredReference } from './noteCopyNames';
import { DATA_DIR, RES_SHARD_CAP, resShardFolderName, resourceExtension, TRASH_FOLDER } from './resourcePaths';
import type { EncryptedResourceEntry } from './resourceTypes';

export const WRITER_GROUP_SIZE = 20;
export const BATCH_SOURCE_BYTES = 64 * 1024 * 1024;
const GROUPS_IN_FLIGHT = 6;
// Lower case only: the staging check accepts no capitals in resource file names.
const drawResourceId = () => generateShortId(10).toLowerCase();

export interface WriterOptions {
  direction: PreservationDirection;
  source: ConversionNotebook;
  /** The destination's id, extension and its staging folder (where everything is written). */
  destination: { id: string; stagingPath: string; fileExtension?: string };
  preserveSessionId?: string;
  signal?: AbortSignal;
  /** Fails when the preservation session is no longer held. */
  checkSession?: () => Promise<void>;
  /** Beats the session's heartbeat; called after each batch of files. */
  heartbeat?: () => Promise<void>;
  /** Rows of the folios table of the source, for their patches. */
  folios?: readonly FolioRow[];
}

export interface FolioRow {
  id: string;
  name?: string | null;
  emoji?: string | null;
  encrypted_name_nonce?: string | null;
  encrypted_name_ciphertext?: string | null;
  encrypted_emoji_nonce?: string | null;
  encrypted_emoji_ciphertext?: string | null;
}

export interface WrittenNote extends WrittenNoteRecord {
  writtenPaths: string[];
}

export interface WriterResult {
  notes: WrittenNote[];
  folioPatches: FolioPatch[];
  uncarriedHistoryCount: number;
}

/** Random ids unique within one note (and never one of `taken`). */
export function idAllocator(taken: Iterable<string> = [], draw: () => string = drawResourceId): () => string {
  const used = new Set(taken);
  return () => {
    for (;;) {
      const id = draw();
      if (!used.has(id)) {
        used.add(id);
        return id;
      }
    }
  };
}

/** The shard of the n-th resource of a note (0-based): a new shard every 5,000. */
export const shardOfIndex = (n: number) => Math.floor(n / RES_SHARD_CAP) + 1;

/** Jobs cut into batches of at most `limit` source bytes (a larger file goes alone). */
export function sizedBatches<J>(jobs: readonly { job: J; size: number }[], limit = BATCH_SOURCE_BYTES): J[][] {
  const out: J[][] = [];
  let cur: J[] = [];
  let bytes = 0;
  for (const { job, size } of jobs) {
    if (cur.length > 0 && bytes + size > limit) {
      out.push(cur);
      cur = [];
      bytes = 0;
    }
    cur.push(job);
    bytes += size;
  }
  if (cur.length > 0) out.push(cur);
  return out;
}

abstract class NotebookWriter {
  protected readonly destExt: string;
  protected uncarried = 0;
  constructor(protected readonly options: WriterOptions) {
    this.destExt = resourceExtension(options.destination.fileExtension);
  }

  async write(plans: readonly NotePlan[]): Promise<WriterResult> {
    const notes: WrittenNote[] = [];
    // The back end writes a few groups at once (its writes wait on the disk, not the processor);
    // a failed group stops the loop before the next one starts.
    const inFlight: Promise<void>[] = [];
    try {
      for (let i = 0; i < plans.length; i += WRITER_GROUP_SIZE) {
        if (this.options.signal?.aborted) throw new WriterCancelledError();
        await this.options.checkSession?.();
        const group = await this.prepareGroup(plans.slice(i, i + WRITER_GROUP_SIZE));
        if (inFlight.length >= GROUPS_IN_FLIGHT) await inFlight.shift();
        notes.push(...group.notes);
        inFlight.push(group.flush());
      }
    } finally {
      await Promise.allSettled(inFlight);
    }
    await Promise.all(inFlight);
    const folioPatches = await this.folioPatches();
    return { notes, folioPatches, uncarriedHistoryCount: this.uncarried };
  }

  /** Writes what the interface writes itself and returns the back end's share as `flush`. */
  protected abstract prepareGroup(plans: readonly NotePlan[]): Promise<{ notes: WrittenNote[]; flush: () => Promise<void> }>;
  protected abstract folioPatches(): Promise<FolioPatch[]>;

  protected destFolder(plan: NotePlan): string {
    return joinPath(this.options.destination.stagingPath, plan.relFolder);
  }

  /** Carries the note's history files: read with the source key, rewritten, written create-new. */
  protected async writeHistory(plan: NotePlan, destFolder: string, rewrite: (body: string) => string, encrypt: boolean): Promise<string[]> {
    if (plan.history.length === 0) return [];
    const dir = joinPath(destFolder, HISTORY_DIR);
    await fs.mkdir(dir, { recursive: true });
    const written: string[] = [];
    const sourceKey = this.options.source.isEncrypted ? this.options.source.id : null;
    for (const h of plan.history) {
      let text: string;
      try {
        const raw = await fs.readTextFile(h.path);
        text = h.encrypted ? await decryptNoteData(JSON.parse(raw) as EncryptedBlob, requireKey(sourceKey)) : raw;
      } catch (err) {
        if (err instanceof PreservationAbortedError) throw err;
        this.uncarried++;
        continue;
      }
      const body = rewrite(text);
      const data = encrypt ? JSON.stringify(await encryptNoteData(body, this.options.destination.id)) : body;
      const stem = h.name.replace(/\.(html|enc)$/, '');
      const ext = encrypt ? '.enc' : '.html';
      for (let n = 0; ; n++) {
        const path = joinPath(dir, `${stem}${n === 0 ? '' : `_${n}`}${ext}`);
        try {
          await fs.writeTextFile(path, data, { createNew: true });
          written.push(path);
          break;
        } catch (err) {
          if (n >= 20 || !/exists/i.test(String(err))) {
            this.uncarried++;
            break;
          }
        }
      }
    }
    return written;
  }

  protected noteinfoJson(plan: NotePlan): string {
    const b = plan.body;
    return JSON.stringify(
      { id: plan.noteId, title: b.title, notebookId: this.options.destination.id, createdAt: b.createdAt, updatedAt: b.updatedAt },
      null,
      2,
    );
  }
}

function requireKey(id: string | null): string {
  if (!id) throw new PreservationAbortedError('notebook_key_unresolved: history', [], 'notebook_key_unresolved: history');
  return id;
}

/** The resolver of a body's references against the plan's resources, to the destination's placements. */
function referenceResolver(plan: NotePlan, placed: ReadonlyMap<string, Pick<EncryptedResourceEntry, 'name' | 'folder'>>, ext: string) {
  const entries = plan.resources;
  return (value: string): string | null | undefined => {
    const known = plan.refIndex.get(value);
    let id = known;
    if (id === undefined) {
      const bare = ext !== '' && value.endsWith(ext) ? value.slice(0, -ext.length) : null;
      if (bare !== null && placed.has(bare)) id = bare;
    }
    if (id === undefined) {
      const part = referencePart(value);
      if (part === null) return undefined;
      id = resolveStoredReference(part, entries)?.id;
    }
    const hit = id === undefined ? undefined : placed.get(id);
    return hit ? referenceOf(hit) : undefined;
  };
}

/** Writes an encrypted destination ("setup" from a plain source, "rebuild" from an encrypted one). */
export class EncryptedNotebookWriter extends NotebookWriter {
  constructor(options: WriterOptions) {
    super(options);
    if (options.direction === 'remove') throw new ConversionEncodingError('EncryptedNotebookWriter: 暗号化宛先専用');
    // A set-up reads a plain source; only a rebuild needs an encrypted one.
    if (options.direction === 'rebuild' && !options.source.isEncrypted)
      throw new ConversionEncodingError('EncryptedNotebookWriter: 暗号化元のみ対応（setup は次サイクル）');
    // Encrypting already encrypted files again would leave them unreadable.
    if (options.direction === 'setup' && options.source.isEncrypted)
      throw new ConversionEncodingError('EncryptedNotebookWriter: setup needs a plain source');
    if (options.direction === 'rebuild' && !options.preserveSessionId)
      throw new ConversionEncodingError('EncryptedNotebookWriter: 保全セッションが指定されていません');
  }

  protected async prepareGroup(plans: readonly NotePlan[]): Promise<{ notes: WrittenNote[]; flush: () => Promise<void> }> {
    const ext = this.destExt;
    const out: WrittenNote[] = [];
    const jobs: { job: FileEncryptJob & FileRekeyJob; size: number }[] = [];
    const items: Phase3Item[] = [];
    const dirs: string[] = [];
    const carriedOf = await Promise.all(plans.map(async (plan) => [...plan.resources, ...(await this.orphansToTrash(plan))]));
    plans.forEach((plan, i) => {
      const data = joinPath(this.destFolder(plan), DATA_DIR);
      dirs.push(data);
      for (let s = 1; s <= shardOfIndex(Math.max(0, carriedOf[i]!.length - 1)) && carriedOf[i]!.length > 0; s++)
        dirs.push(joinPath(data, resShardFolderName(s)));
    });
    // One call makes every folder of the group.
    await createDirs({ base: this.options.destination.stagingPath, dirs });
    for (const [index, plan] of plans.entries()) {
      const folder = this.destFolder(plan);
      const data = joinPath(folder, DATA_DIR);
      const carried = carriedOf[index]!;
      const nextId = idAllocator();
      const resources: EncryptedResourceEntry[] = [];
      const idMap: Record<string, string> = {};
      const placed = new Map<string, EncryptedResourceEntry>();
      carried.forEach((r, n) => {
        const id = nextId();
        const shard = shardOfIndex(n);
        const { sourcePath, ...rest } = r;
        const entry: EncryptedResourceEntry = { ...rest, id, resShardNum: shard };
        resources.push(entry);
        idMap[r.id] = id;
        placed.set(r.id, entry);
        const dest = joinPath(data, resShardFolderName(shard), id + ext);
        jobs.push({
          job: { source_path: sourcePath, dest_path: dest, mime_type: r.mimeType || 'application/octet-stream', original_name: r.name },
          size: r.size ?? 0,
        });
      });
      const folders =
        this.options.direction === 'setup'
          ? foldersFor(resources, [], idAllocator())
          : foldersFor(resources, plan.resourceFolders, idAllocator(plan.resourceFolders.map((f) => f.id)));
      const resolve = referenceResolver(plan, placed, resourceExtension(this.options.source.fileExtension));
      const content = rewriteBody(plan.body.content, resolve).content;
      const historyPaths = await this.writeHistory(plan, folder, (b) => rewriteBody(b, resolve).content, true);
      const meta = {
        id: plan.noteId,
        title: plan.body.title,
        tags: plan.body.tags,
        theme: plan.body.theme,
        isPinned: plan.body.isPinned,
        createdAt: plan.body.createdAt,
        updatedAt: plan.body.updatedAt,
        ...(plan.body.lineSpacing ? { lineSpacing: plan.body.lineSpacing } : {}),
      };
      items.push({
        dest_note_folder_path: folder,
        file_ext: ext,
        source_note_path: '',
        note_content: content,
        note_meta_json: JSON.stringify(meta),
        resources_json: JSON.stringify({ resources, resourceFolders: folders }),
        noteinfo_json: this.noteinfoJson(plan),
      });
      out.push({
        noteId: plan.noteId,
        content,
        encryptedResources: JSON.stringify(resources),
        encryptedResourceFolders: JSON.stringify(folders),
        resourceIdMap: idMap,
        thumbnail: {
          src: plan.row.thumbnail_src,
          resourceId: plan.row.thumbnail_resource_id,
          mime: plan.row.thumbnail_mime,
          explicit: plan.row.thumbnail_explicit,
        },
        setupThumbnail: this.setupThumbnail(plan, placed),
        writtenPaths: [
          ...jobs.slice(jobs.length - carried.length).map((j) => j.job.dest_path),
          joinPath(data, `note${ext}`),
          joinPath(data, `resources${ext}`),
          joinPath(data, '.noteinfo'),
          ...historyPaths,
        ],
      });
    }
    // Inside a session's staging copy the final rename flushes every file at once.
    const staging = this.options.preserveSessionId ? { preserveSessionId: this.options.preserveSessionId } : {};
    const files = async () => {
      for (const batch of sizedBatches(jobs)) {
        if (this.options.direction === 'rebuild')
          await batchRekeyFiles({ jobs: batch, preserveSessionId: this.options.preserveSessionId! });
        else await batchEncryptFiles({ jobs: batch, notebookId: this.options.destination.id, ...staging });
        await this.options.heartbeat?.();
      }
    };
    // The resource files and the note files are separate files: both are written at once.
    const flush = async () => {
      await Promise.all([
        files(),
        items.length > 0 ? migratePhase3Batch({ items, notebookId: this.options.destination.id, ...staging }) : null,
      ]);
    };
    return { notes: out, flush };
  }

  /** Resource files of an encrypted note that its list lacks: carried into the trash folder. */
  private async orphansToTrash(plan: NotePlan): Promise<PlannedResource[]> {
    if (!this.options.source.isEncrypted) return [];
    const out: PlannedResource[] = [];
    for (const o of plan.orphans) {
      if (o.disposition !== 'transform') continue;
      try {
        const h = await call('read_resource_v2_header', { resourcePath: o.path, notebookId: this.options.source.id });
        if (h.kind !== 'v2v3') continue;
        const now = new Date(plan.body.updatedAt).toISOString();
        out.push({
          id: `orphan:${o.relPath}`,
          name: h.name || o.relPath.split('/').pop()!,
          mimeType: h.mime || 'application/octet-stream',
          size: h.size,
          createdAt: now,
          updatedAt: now,
          folder: TRASH_FOLDER,
          sourcePath: o.path,
        });
      } catch {
        // an unreadable orphan stays behind
      }
    }
    return out;
  }

  /** "setup": the carried resource the plain thumbnail source named. */
  private setupThumbnail(plan: NotePlan, placed: ReadonlyMap<string, EncryptedResourceEntry>): { resourceId: string; mime: string } | null {
    if (this.options.direction !== 'setup' || !plan.row.thumbnail_src) return null;
    const part = referencePart(plan.row.thumbnail_src);
    const hit = part === null ? null : resolveStoredReference(part, plan.resources);
    const entry = hit ? placed.get(hit.id) : undefined;
    return entry ? { resourceId: entry.id, mime: entry.mimeType } : null;
  }

  protected async folioPatches(): Promise<FolioPatch[]> {
    const out: FolioPatch[] = [];
    const dest = this.options.destination.id;
    for (const f of this.options.folios ?? []) {
      let name = f.name ?? '';
      let emoji = f.emoji ?? '';
      if (this.options.direction === 'rebuild') {
        name = await openColumn(f.encrypted_name_nonce, f.encrypted_name_ciphertext, this.options.source.id, name);
        emoji = await openColumn(f.encrypted_emoji_nonce, f.encrypted_emoji_ciphertext, this.options.source.id, emoji);
      }
      const n = await encryptNoteData(name, dest);
      const e = await encryptNoteData(emoji, dest);
      out.push({
        id: f.id,
        set: {
          name: '',
          emoji: '',
          encrypted_name_nonce: n.nonce,
          encrypted_name_ciphertext: n.ciphertext,
          encrypted_emoji_nonce: e.nonce,
          encrypted_emoji_ciphertext: e.ciphertext,
        },
      });
    }
    return out;
  }
}

async function openColumn(
  nonce: string | null | undefined,
  ciphertext: string | null | undefined,
  notebookId: string,
  fallback: string,
): Promise<string> {
  return nonce && ciphertext ? decryptNoteData({ nonce, ciphertext }, notebookId) : fallback;
}

/** Writes a plain destination ("remove"). */
export class PlainNotebookWriter extends NotebookWriter {
  constructor(options: WriterOptions) {
    super({ ...options, destination: { ...options.destination, fileExtension: '' } });
    if (options.direction !== 'remove') throw new ConversionEncodingError('PlainNotebookWriter: 平文宛先専用');
    if (!options.source.isEncrypted) throw new ConversionEncodingError('PlainNotebookWriter: 暗号化元のみ対応（setup は次サイクル）');
  }

  protected async prepareGroup(plans: readonly NotePlan[]): Promise<{ notes: WrittenNote[]; flush: () => Promise<void> }> {
    const out: WrittenNote[] = [];
    for (const plan of plans) {
      assertPlainNames(plan.resources);
      const folder = this.destFolder(plan);
      const data = joinPath(folder, DATA_DIR);
      await fs.mkdir(data, { recursive: true });
      await setHiddenAttribute({ path: data });
      const written: string[] = [];
      const placed = new Map<string, Pick<EncryptedResourceEntry, 'name' | 'folder'>>();
      const madeDirs = new Set<string>();
      for (const r of plan.resources) {
        if (r.folder === TRASH_FOLDER || r.folder?.startsWith(`${TRASH_FOLDER}/`)) continue;
        const dir = joinPath(folder, 'resources', ...folderSegments(r.folder));
        if (!madeDirs.has(dir)) await fs.mkdir(dir, { recursive: true });
        madeDirs.add(dir);
        const outputPath = joinPath(dir, r.name);
        await decryptResourceToFile({ resourcePath: r.sourcePath, notebookId: this.options.source.id, outputPath });
        written.push(outputPath);
        placed.set(r.id, r);
      }
      const resolve = referenceResolver(plan, placed, resourceExtension(this.options.source.fileExtension));
      const content = rewriteBody(plan.body.content, resolve).content;
      const fields = { id: plan.noteId, title: plan.body.title, createdAt: plan.body.createdAt, updatedAt: plan.body.updatedAt };
      const notePath = joinPath(data, 'note.note');
      await fs.writeTextFile(notePath, serializeNoteFile(fields, content));
      const infoPath = joinPath(data, '.noteinfo');
      await fs.writeTextFile(infoPath, this.noteinfoJson(plan));
      written.push(notePath, infoPath, ...(await this.writeHistory(plan, folder, (b) => rewriteBody(b, resolve).content, false)));
      out.push({
        noteId: plan.noteId,
        content,
        encryptedResources: null,
        encryptedResourceFolders: null,
        resourceIdMap: {},
        writtenPaths: written,
      });
    }
    return { notes: out, flush: async () => this.options.heartbeat?.() };
  }

  protected async folioPatches(): Promise<FolioPatch[]> {
    const out: FolioPatch[] = [];
    for (const f of this.options.folios ?? []) {
      const name = await openColumn(f.encrypted_name_nonce, f.encrypted_name_ciphertext, this.options.source.id, f.name ?? '');
      const emoji = await openColumn(f.encrypted_emoji_nonce, f.encrypted_emoji_ciphertext, this.options.source.id, f.emoji ?? '');
      out.push({
        id: f.id,
        set: {
          name,
          emoji,
          encrypted_name_nonce: null,
          encrypted_name_ciphertext: null,
          encrypted_emoji_nonce: null,
          encrypted_emoji_ciphertext: null,
        },
      });
    }
    return out;
  }
}

/** A plain destination needs safe names, unique per folder without case; anything else stops the run. */
export function assertPlainNames(resources: readonly Pick<EncryptedResourceEntry, 'name' | 'folder'>[]): void {
  const seen = new Set<string>();
  for (const r of resources) {
    const segs = folderSegments(r.folder);
    if (!isPlainFolderSegment(r.name) || segs.some((s) => !isPlainFolderSegment(s)))
      throw new PreservationAbortedError('non_consentable_issue');
    const key = `${segs.join('/')}/${r.name}`.toLowerCase();
    if (seen.has(key)) throw new PreservationAbortedError('resource_names_not_unique');
    seen.add(key);
  }
}
