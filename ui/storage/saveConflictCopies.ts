// Second database files that a cloud-sync service leaves in a notebook folder ("notes
// (conflict).db"). Every row of such a copy is brought into the notebook without losing a
// body: a body that would be replaced is written to history first, and a file is moved
// out of the notebook (into the vault trash) only when all of its rows were handled.

import {
  notesDbAdoptConflictContentIfBase,
  notesDbLoadAllMeta,
  notesDbUpdateNoteinfoField,
  notesDbUpsertNoteIfAbsent,
} from '../client/commandWrappers';
import {
  notesDbFillEmptyEncryptedResourceColumns,
  notesDbLoadNoteContentRev,
  notesDbLoadTrashedNoteIds,
  notesDbScanConflict,
  notesDbUpdateEncryptedResources,
} from '../client/commands';
import { joinPath, normalizePath } from '../client/helpers';
import { isMeaningfulBody } from '../client/noteBody';
import { appendOpLog } from '../client/oplog';
import type { ConflictNoteRow, NoteMeta, NoteRow } from '../client/records';
import { sessionNow } from '../client/sessions';
import { fs } from '../client/shell';
import { writeHistory, type HistoryPrefix } from './history';
import { bodySha256 } from './saveBase';
import { moveIntoTrash } from '../client/trashMove';
import type { SaveNotebook, SaveWindowPort } from './saveWindowPort';
import type { AppState } from '../state/store';
import type { ConflictFound } from '../state/records';
export type { ConflictFound };

export const CONFLICT_SCAN_INTERVAL_MS = 300_000;
const TRASH_NAME_ATTEMPTS = 10;
const UNTITLED = '(無題)';

/** Adds to the store's pending conflicts the found ones whose notes it does not list yet. */
export function addPendingConflicts(
  store: { get(): Pick<AppState, 'conflictPending'>; set(patch: Pick<AppState, 'conflictPending'>): void },
  found: readonly ConflictFound[],
): void {
  const pending = store.get().conflictPending;
  const fresh = found.filter((f) => !pending.some((p) => p.noteId === f.noteId));
  if (fresh.length > 0) store.set({ conflictPending: [...pending, ...fresh] });
}

/** Where a note trashed in the notebook now lies in the vault trash, or why that is unknown. */
export type TrashedNoteLookup = (notebook: SaveNotebook, noteId: string) => Promise<{ folder: string } | { reason: string }>;

const isEmptyColumn = (v: string | null | undefined) => v === null || v === undefined || v === '' || v === '[]' || v === '{}';

function parseList(text: string | null | undefined): unknown[] | null {
  if (typeof text !== 'string') return null;
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

const nonEmptyList = (text: string | null | undefined) => (parseList(text)?.length ?? 0) > 0;

/** The copy's list extended by the stored entries it lacks; when either does not parse, the stored text wins. */
function mergeLists(copy: string | null, stored: string | null): string | null {
  const a = parseList(copy);
  const b = parseList(stored);
  if (!a || !b) return stored ?? copy;
  const ids = new Set<unknown>(a.map((e) => (e as { id?: unknown })?.id).filter((id) => id !== undefined));
  return JSON.stringify([...a, ...b.filter((e) => !ids.has((e as { id?: unknown })?.id))]);
}

export const noteFolderOf = (notebookPath: string, noteId: string, shardNum: number | null | undefined) =>
  joinPath(notebookPath, `shard_${String(shardNum ?? 1).padStart(4, '0')}`, noteId);

/** The row a copy's note becomes when inserted into the notebook. */
function rowOf(r: ConflictNoteRow): NoteRow {
  return {
    id: r.id,
    title: r.title,
    content: r.content,
    tags: r.tags ?? '[]',
    theme: r.theme ?? 'default',
    is_pinned: !!r.is_pinned,
    folio_id: r.folio_id,
    sort_order: r.sort_order,
    thumbnail_src: r.thumbnail_src,
    created_at: r.created_at,
    updated_at: r.updated_at,
    member_folio_ids: r.member_folio_ids,
    line_spacing: r.line_spacing,
    is_liked: r.is_liked === null ? null : !!r.is_liked,
    is_bookmarked: r.is_bookmarked === null ? null : !!r.is_bookmarked,
    label_ids: r.label_ids,
    facet_values: r.facet_values,
    noteinfo_backfilled: r.noteinfo_backfilled ?? 0,
    thumbnail_resource_id: r.thumbnail_resource_id,
    thumbnail_mime: r.thumbnail_mime,
    diary_pinned_at: r.diary_pinned_at,
    scheduled_at: r.scheduled_at,
    shard_num: r.shard_num ?? 1,
    thumbnail_explicit: r.thumbnail_explicit,
  };
}

async function filesBelow(dir: string): Promise<string[]> {
  const out: string[] = [];
  for (const e of await fs.readDir(dir).catch(() => [])) {
    if (e.isDirectory) out.push(...(await filesBelow(joinPath(dir, e.name))));
    else if (e.isFile) out.push(e.name);
  }
  return out;
}

/** The conflict-copy scans of one window (never persisted). */
export class ConflictCopyScanner {
  private readonly started = new Map<string, number>();
  private readonly running = new Set<string>();
  private readonly done = new Set<string>();
  private readonly handled = new Map<string, Set<string>>();
  trashedNoteLookup: TrashedNoteLookup | null = null;
  markNoteCountDirty: ((notebookPath: string) => void) | null = null;

  constructor(private readonly w: SaveWindowPort) {}

  async scan(nb: SaveNotebook): Promise<ConflictFound[]> {
    const nbKey = normalizePath(nb.path);
    if (this.w.isViewOnly(nb.id) || this.running.has(nbKey)) return [];
    const last = this.started.get(nbKey);
    const now = sessionNow();
    if (last !== undefined && now - last < CONFLICT_SCAN_INTERVAL_MS) return [];
    this.started.set(nbKey, now);
    this.running.add(nbKey);
    try {
      const names = (await fs.readDir(nb.path).catch(() => []))
        .filter((e) => e.isFile)
        .map((e) => e.name)
        .filter((n) => {
          const lower = n.toLowerCase();
          return lower.endsWith('.db') && lower !== 'notes.db' && lower !== 'thumbs.db';
        });
      const found: ConflictFound[] = [];
      for (const name of names) {
        const fileKey = `${nbKey}|${name}`;
        if (this.done.has(fileKey)) continue;
        found.push(...(await this.scanFile(nb, name, fileKey).catch(() => [])));
      }
      return found;
    } finally {
      this.running.delete(nbKey);
    }
  }

  private encrypted(nb: SaveNotebook): boolean {
    return nb.encryption !== undefined && nb.encryption !== null;
  }

  private key(nb: SaveNotebook) {
    return this.encrypted(nb) ? { overrideNotebookId: nb.id } : { overrideKey: 'plain' };
  }

  private async escrow(
    nb: SaveNotebook,
    noteId: string,
    folder: string,
    body: string,
    prefix: HistoryPrefix,
    grave = false,
  ): Promise<boolean> {
    const note = { id: noteId, path: folder, encrypted: this.encrypted(nb), notebookId: nb.id };
    try {
      if (grave)
        await writeHistory(this.w.gate, note, body, {
          notebookRoot: null,
          force: true,
          filenamePrefix: prefix,
          dedupeByContent: true,
          graveVaultPath: this.w.store.get().vaultPath ?? '',
        });
      else
        await writeHistory(this.w.gate, note, body, { notebookRoot: nb.path, force: true, filenamePrefix: prefix, dedupeByContent: true });
      return true;
    } catch (err) {
      console.warn('[conflictCopy] history escrow failed:', err);
      return false;
    }
  }

  private async scanFile(nb: SaveNotebook, name: string, fileKey: string): Promise<ConflictFound[]> {
    const path = nb.path;
    const key = this.key(nb);
    let scan: { rows: ConflictNoteRow[]; unknown_columns: unknown };
    try {
      scan = await notesDbScanConflict(path, { conflictFilename: name, notebookId: this.encrypted(nb) ? nb.id : null }, key);
    } catch {
      return [];
    }
    const unknownColumns = Array.isArray(scan.unknown_columns) ? scan.unknown_columns : ['(unverifiable)'];
    const live = new Map<string, NoteMeta>((await notesDbLoadAllMeta(path, key)).map((m) => [m.id, m]));
    const trashed = new Set(await notesDbLoadTrashedNoteIds(path, key));
    let handled = this.handled.get(fileKey);
    if (!handled) this.handled.set(fileKey, (handled = new Set()));
    let complete = true;
    const queued: ConflictNoteRow[] = [];
    for (const row of scan.rows) {
      if (handled.has(row.id)) continue;
      let ok: boolean;
      if (row.trashed_at !== null) ok = true;
      else if (trashed.has(row.id)) ok = await this.intoTrashedNote(nb, row);
      else if (live.has(row.id) && row.updated_at > live.get(row.id)!.updated_at) {
        queued.push(row);
        continue;
      } else if (live.has(row.id)) ok = await this.coexist(nb, row, live.get(row.id)!);
      else ok = await this.insertAbsent(nb, row);
      if (ok) handled.add(row.id);
      else complete = false;
    }
    const found: ConflictFound[] = [];
    for (const row of queued) {
      const result = await this.adoptNewer(nb, row).catch(() => null);
      if (result === null) {
        complete = false;
        continue;
      }
      handled.add(row.id);
      if (result !== true) found.push(result);
    }
    if (complete) {
      this.done.add(fileKey);
      if (unknownColumns.length === 0) await this.moveToVaultTrash(path, name);
    }
    return found;
  }

  private async intoTrashedNote(nb: SaveNotebook, row: ConflictNoteRow): Promise<boolean> {
    if (!this.trashedNoteLookup) return false;
    const found = await this.trashedNoteLookup(nb, row.id).catch(() => ({ reason: 'trash-list-failed' }));
    if (!('folder' in found)) return false;
    return this.escrow(nb, row.id, found.folder, row.content, 'conflict_', true);
  }

  private async coexist(nb: SaveNotebook, row: ConflictNoteRow, meta: NoteMeta): Promise<boolean> {
    const path = nb.path;
    const key = this.key(nb);
    const stored = await notesDbLoadNoteContentRev(path, { noteId: row.id }, key);
    if (!stored) return false;
    const sameResources =
      (row.encrypted_resources ?? null) === (meta.encrypted_resources ?? null) &&
      (row.encrypted_resource_folders ?? null) === (meta.encrypted_resource_folders ?? null);
    if (!(sameResources && row.content === stored.content)) {
      if (!(await this.escrow(nb, row.id, noteFolderOf(path, row.id, meta.shard_num), row.content, 'conflict_'))) return false;
    }
    if (row.updated_at === meta.updated_at) {
      for (const field of ['member_folio_ids', 'facet_values'] as const) {
        if (isEmptyColumn(meta[field]) && !isEmptyColumn(row[field]))
          await notesDbUpdateNoteinfoField(path, row.id, field, row[field]!, key);
      }
      const fillResources = isEmptyColumn(meta.encrypted_resources) && nonEmptyList(row.encrypted_resources);
      const fillFolders = isEmptyColumn(meta.encrypted_resource_folders) && nonEmptyList(row.encrypted_resource_folders);
      if (fillResources || fillFolders) {
        const written = await notesDbFillEmptyEncryptedResourceColumns(
          path,
          {
            noteId: row.id,
            encryptedResources: fillResources ? row.encrypted_resources : null,
            encryptedResourceFolders: fillFolders ? row.encrypted_resource_folders : null,
          },
          key,
        );
        void appendOpLog('CONFLICT_COEXIST_RES_BACKFILL', `written=${written > 0 ? 1 : 0}`, { id: row.id });
      }
    }
    return true;
  }

  private async insertAbsent(nb: SaveNotebook, row: ConflictNoteRow): Promise<boolean> {
    const path = nb.path;
    const folder = noteFolderOf(path, row.id, row.shard_num);
    const resources = parseList(row.encrypted_resources) ?? [];
    if (resources.length > 0) {
      const files = await filesBelow(joinPath(folder, 'resources'));
      const present = (id: unknown) => typeof id === 'string' && files.some((f) => f.startsWith(id));
      if (!resources.every((r) => present((r as { id?: unknown })?.id))) return false;
    }
    if (!(await this.escrow(nb, row.id, folder, row.content, 'conflict_'))) return false;
    await notesDbUpsertNoteIfAbsent(path, rowOf(row), this.key(nb));
    this.markNoteCountDirty?.(path);
    await notesDbUpdateEncryptedResources(
      path,
      { noteId: row.id, encryptedResources: row.encrypted_resources, encryptedResourceFolders: row.encrypted_resource_folders },
      this.key(nb),
    );
    return true;
  }

  /** Takes a newer copy's body; true when handled without a change, null when left for later. */
  private async adoptNewer(nb: SaveNotebook, row: ConflictNoteRow): Promise<ConflictFound | true | null> {
    const path = nb.path;
    const key = this.key(nb);
    const stored = await notesDbLoadNoteContentRev(path, { noteId: row.id }, key);
    if (!isMeaningfulBody(row.content)) return stored && !stored.trashed && isMeaningfulBody(stored.content) ? true : null;
    if (!stored || stored.trashed || row.updated_at <= stored.updated_at) return null;
    const meta = (await notesDbLoadAllMeta(path, { ...key, ids: [row.id] }))[0];
    if (!meta) return null;
    const folder = noteFolderOf(path, row.id, meta.shard_num);
    if (!(await this.escrow(nb, row.id, folder, stored.content, 'pre_conflict_local_'))) return null;
    if (!(await this.escrow(nb, row.id, folder, row.content, 'conflict_cloud_'))) return null;
    const result = await notesDbAdoptConflictContentIfBase(path, {
      noteId: row.id,
      title: row.title,
      content: row.content,
      updatedAt: row.updated_at,
      encryptedResources: mergeLists(row.encrypted_resources, meta.encrypted_resources),
      encryptedResourceFolders: mergeLists(row.encrypted_resource_folders, meta.encrypted_resource_folders),
      expect: { updated_at: stored.updated_at, content_sha256: await bodySha256(stored.content) },
    });
    if (result !== 'written') return null;
    this.markNoteCountDirty?.(path);
    const loaded = this.w.findNote(row.id, nb.id) as { notePath?: string } | undefined;
    const notePath = loaded?.notePath ?? joinPath(folder, '._data', 'note.note');
    return { noteId: row.id, title: row.title === '' ? UNTITLED : row.title, notebookPath: path, notePath };
  }

  /** Moves the handled copy into `<vault>/.trash` as `conflict_<ms>_<name>`, never replacing a file. */
  private async moveToVaultTrash(notebookPath: string, name: string): Promise<void> {
    const vault = this.w.store.get().vaultPath;
    if (!vault) return;
    const now = sessionNow();
    const names = Array.from({ length: TRASH_NAME_ATTEMPTS }, (_, i) => `conflict_${now + i}_${name}`);
    await moveIntoTrash(joinPath(notebookPath, name), joinPath(vault, '.trash'), names).catch((err: unknown) =>
      console.warn('[conflictCopy] move to the vault trash failed:', err),
    );
  }
}
