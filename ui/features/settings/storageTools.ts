// The storage tools of the settings screen, for one notebook: the scan (tidying the folder
// layout and, in encrypted notebooks, the resource lists, then finding orphans and name
// collisions), and what its results offer: restoring note folders, reviving orphan files,
// removing references to missing files, renaming colliding names and repairing image
// references. No tool stops at one note's failure; each counts and reports.

import { guardedDbCall } from '../../client/invoke';
import { decryptNoteData, encryptNoteData } from '../../client/commandWrappers';
import { joinPath, normalizePath } from '../../client/helpers';
import { isEncryptedBlob } from '../../client/mirrorDocs';
import { migrateToShardLayout } from '../../vault/noteMigrations';
import { appendOpLog } from '../../client/oplog';
import { verifyResourceBodyAbsent } from '../../client/commands';
import { errorText } from '../../client/errors';
import type { NoteMeta, NoteRow } from '../../client/records';
import { fs } from '../../client/shell';
import { sessionNow, sessionTimers, type SessionClock } from '../../client/sessions';
import type { Translate } from '../../i18n/translator';
import type { MessageKey } from '../../i18n/keys';
import { setSettingsMaintenanceCheck } from '../../organise/pinGate';
import { sealedDocument } from '../../storage/folioMirror';
import { readNotebookInfoFile } from '../../vault/notebookInfo';
import { atomicWriteText } from '../../vault/atomicText';
import { removeDeclinedTags } from '../../vault/actions';
import { displayUrlResourceId, folderSegments, rewriteSources, storedReference } from '../../storage/noteCopyNames';
import {
  diskChain,
  noteFolderOf,
  restoreOrphanNoteFolders,
  reviveOrphanResources,
  scanOrphanResources,
  type OrphanScanResult,
  type RestoreFailure,
  type RestoreResult,
  type ReviveResult,
} from '../../storage/resourceOrphans';
import { groupResourceNameCollisions, resolveNameCollisionsForNote } from '../../storage/resourceFolders';
import { _readEncryptedResourcesForMerge, saveEncryptedNoteResources, updateEncryptedResourcesMirror } from '../../storage/resourceList';
import { candidateResourcePaths, noteDataDir } from '../../storage/resourcePaths';
import { migrateNotebookResourcesToV4, migrateResourcesToResShardStructure } from '../../storage/resourceUpload';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../../storage/resourceTypes';

export type Lists = { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] };

/** The notebook a tool works on. */
export interface ToolNotebook {
  id: string;
  path: string;
  name: string;
  encrypted: boolean;
  /** The encrypted files' extension (".dat" by default). */
  ext: string;
}

// ---- While a tool runs, the idle locks wait

let maintenanceRuns = 0;
setSettingsMaintenanceCheck(() => maintenanceRuns > 0);

export const isStorageMaintenanceActive = () => maintenanceRuns > 0;

/** Runs `work` with the maintenance counter raised. */
export async function duringMaintenance<T>(work: () => Promise<T>): Promise<T> {
  maintenanceRuns++;
  try {
    return await work();
  } finally {
    maintenanceRuns--;
  }
}

// ---- Progress texts, at most one per interval; the last one always shown

export const PROGRESS_INTERVAL_MS = 150;

const sessionClock: SessionClock = { now: sessionNow, ...sessionTimers };

/** Shows progress texts no more often than every `intervalMs`; `finish` shows the last one held back. */
export function progressThrottle(show: (text: string) => void, intervalMs = PROGRESS_INTERVAL_MS, clock: SessionClock = sessionClock) {
  let last = Number.NEGATIVE_INFINITY;
  let pending: string | null = null;
  let timer: unknown = null;
  const emit = (text: string) => {
    last = clock.now();
    pending = null;
    show(text);
  };
  const cancel = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };
  return {
    update(text: string) {
      const wait = last + intervalMs - clock.now();
      if (wait <= 0) {
        cancel();
        emit(text);
        return;
      }
      pending = text;
      timer ??= clock.setTimeout(() => {
        timer = null;
        if (pending !== null) emit(pending);
      }, wait);
    },
    finish() {
      cancel();
      if (pending !== null) emit(pending);
    },
  };
}

// ---- The scan

export interface ScanPorts {
  t: Translate;
  progress(text: string): void;
  /** A note's resource lists changed on disk: the store's record takes them. */
  applyLists(noteId: string, lists: Lists): void;
}

export interface StrictCollision {
  noteId: string;
  noteTitle: string;
  shardNum: number;
  folder: string;
  name: string;
  resourceId: string;
  keepResourceId: string;
  thumbnailResourceId: string | null;
}

export interface CollisionReport {
  affectedNoteCount: number;
  collisionCount: number;
  strictCollisions: StrictCollision[];
  caseVariantGroups: { noteId: string; noteTitle: string; folder: string; names: string[]; count: number }[];
  skippedGroups: { noteId: string; noteTitle: string; name: string; count: number }[];
}

export interface StorageScan {
  result: OrphanScanResult;
  collisions: CollisionReport | null;
}

const loadRows = (notebookPath: string): Promise<NoteMeta[]> =>
  guardedDbCall('notes_db_load_all_meta', notebookPath, { limit: null, offset: null, deriveThumbnails: false, orderBy: null, ids: null });

const parseList = <T>(text: string | null): T[] | null => {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as unknown;
    return Array.isArray(v) ? (v as T[]) : null;
  } catch {
    return null;
  }
};

const folderName = (path: string) => normalizePath(path).split('/').pop() ?? '';

/** Runs every step of the scan in order and gives the orphans and, for encrypted notebooks, the name collisions. */
export function runStorageScan(nb: ToolNotebook, ports: ScanPorts): Promise<StorageScan> {
  return duringMaintenance(async () => {
    await removeDeclinedTags(folderName(nb.path));
    await migrateToShardLayout(nb.path);
    let collisions: CollisionReport | null = null;
    if (nb.encrypted) {
      const rows = await loadRows(nb.path);
      await fixResourceLayout(nb, rows, ports);
      await backfillRecoveryCopies(nb, rows, ports);
      const folders = rows.map((r) => noteFolderOf(nb.path, r));
      await migrateNotebookResourcesToV4(folders, nb.id, (current, total) =>
        ports.progress(ports.t('settings.scanMigratingV4Progress', { current, total })),
      );
      collisions = await nameCollisionReport(nb, rows);
    }
    ports.progress(ports.t('settings.scanning'));
    const result = await scanOrphanResources(nb.path, nb.id, nb.encrypted, nb.ext);
    return { result, collisions };
  });
}

// Resources without a shard number go into resource shards; folders whose disk folder is gone
// lose its name.
async function fixResourceLayout(nb: ToolNotebook, rows: readonly NoteMeta[], ports: ScanPorts): Promise<void> {
  ports.progress(ports.t('settings.scanFixingResources'));
  const notes = rows.map((r) => ({
    id: r.id,
    path: noteFolderOf(nb.path, r),
    encryptedResources: parseList<EncryptedResourceEntry>(r.encrypted_resources),
  }));
  const changed = await migrateResourcesToResShardStructure(
    { path: nb.path, id: nb.id, encrypted: true, ext: nb.ext },
    notes,
    (current, total) => ports.progress(ports.t('settings.scanFixingResourcesProgress', { current, total })),
  );
  for (const [noteId, lists] of changed) ports.applyLists(noteId, lists);
  for (const row of rows) {
    const folders = parseList<EncryptedResourceFolderEntry>(row.encrypted_resource_folders);
    if (!folders?.some((f) => f.diskName)) continue;
    const lists = await clearGoneDiskNames(nb, row).catch((err: unknown) => {
      void appendOpLog('RESOURCE_META_SYNC_FAIL', errorText(err), { id: row.id });
      return null;
    });
    if (lists) ports.applyLists(row.id, lists);
  }
}

async function clearGoneDiskNames(nb: ToolNotebook, row: NoteMeta): Promise<Lists | null> {
  const noteFolder = noteFolderOf(nb.path, row);
  const read = await _readEncryptedResourcesForMerge(noteFolder, nb.ext, nb.id);
  if (!read.ok) return null;
  const byId = new Map(read.resourceFolders.map((f) => [f.id, f]));
  const gone = new Set<string>();
  for (const f of read.resourceFolders) {
    if (!f.diskName) continue;
    const chain = diskChain(f, byId);
    if (!chain || !(await fs.exists(joinPath(noteDataDir(noteFolder), ...chain)).catch(() => true))) gone.add(f.id);
  }
  if (gone.size === 0) return null;
  const saved = await saveEncryptedNoteResources(noteFolder, [], [], nb.ext, nb.id, {
    mutate: (current) => ({
      resources: current.resources,
      resourceFolders: current.resourceFolders.map((f) => (gone.has(f.id) ? { ...f, diskName: '' } : f)),
    }),
  });
  const mirror = await updateEncryptedResourcesMirror(nb.path, row.id, noteFolder, saved);
  if (!mirror.ok) void appendOpLog('RESOURCE_META_SYNC_FAIL', mirror.error ?? '', { id: row.id });
  return { resources: saved.resources, resourceFolders: saved.resourceFolders };
}

// Every sealed `.noteinfo` without the copy of the notebook's recovery wrap is written again,
// which adds it; files that do not read are left alone.
async function backfillRecoveryCopies(nb: ToolNotebook, rows: readonly NoteMeta[], ports: ScanPorts): Promise<void> {
  ports.progress(ports.t('settings.scanBackfillRecoveryProgress'));
  const info = await readNotebookInfoFile(nb.path).catch(() => null);
  if (!info) return;
  for (const row of rows) {
    const path = joinPath(noteDataDir(noteFolderOf(nb.path, row)), '.noteinfo');
    try {
      const doc = JSON.parse(await fs.readTextFile(path)) as unknown;
      if (!isEncryptedBlob(doc) || (doc as Record<string, unknown>).recovery_key_backup !== undefined) continue;
      const text = await decryptNoteData({ nonce: doc.nonce, ciphertext: doc.ciphertext }, nb.id);
      const sealed = await sealedDocument(text, path, info, nb.id);
      if (!sealed.includes('"recovery_key_backup"')) continue;
      await atomicWriteText(path, sealed);
    } catch {
      // an unreadable or missing file keeps what it has
    }
  }
}

// ---- Name collisions

/** The file base name of a resource reference without its extension (a cover is known by it). */
export function baseNameOf(reference: string | null): string | null {
  if (!reference) return null;
  const name = reference.slice(reference.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

const isTrashedFolder = (folder: string | undefined) => !!folder && (folder === '/.trash' || folder.startsWith('/.trash/'));

/** The collisions of one note's live resources. */
export function noteCollisions(
  row: Pick<NoteMeta, 'id' | 'title' | 'shard_num' | 'thumbnail_resource_id'>,
  resources: readonly EncryptedResourceEntry[],
): CollisionReport {
  const report: CollisionReport = {
    affectedNoteCount: 0,
    collisionCount: 0,
    strictCollisions: [],
    caseVariantGroups: [],
    skippedGroups: [],
  };
  const live = resources.filter((r) => !isTrashedFolder(r.folder));
  // Resources of the empty folder are reported, never renamed.
  const unplaced = new Map<string, number>();
  for (const r of live) if (r.folder === '') unplaced.set(r.name, (unplaced.get(r.name) ?? 0) + 1);
  for (const [name, count] of unplaced) if (count > 1) report.skippedGroups.push({ noteId: row.id, noteTitle: row.title, name, count });
  const groups = groupResourceNameCollisions(live.filter((r) => r.folder !== ''));
  const cover = baseNameOf(row.thumbnail_resource_id);
  for (const group of groups.collisions) report.collisionCount += group.length - 1;
  for (const group of groups.strictGroups) {
    const keep = group.find((r) => r.id === cover) ?? group[0]!;
    for (const r of group) {
      if (r === keep) continue;
      report.strictCollisions.push({
        noteId: row.id,
        noteTitle: row.title,
        shardNum: row.shard_num,
        folder: r.folder ?? '/',
        name: r.name,
        resourceId: r.id,
        keepResourceId: keep.id,
        thumbnailResourceId: row.thumbnail_resource_id,
      });
    }
  }
  for (const group of groups.caseVariantGroups)
    report.caseVariantGroups.push({
      noteId: row.id,
      noteTitle: row.title,
      folder: group[0]!.folder ?? '/',
      names: [...new Set(group.map((r) => r.name))],
      count: group.length,
    });
  if (report.collisionCount > 0 || report.skippedGroups.length > 0) report.affectedNoteCount = 1;
  return report;
}

/** The name-collision report of a notebook, its notes' lists read from disk. */
export async function nameCollisionReport(nb: ToolNotebook, rows?: readonly NoteMeta[]): Promise<CollisionReport> {
  const all: CollisionReport = { affectedNoteCount: 0, collisionCount: 0, strictCollisions: [], caseVariantGroups: [], skippedGroups: [] };
  for (const row of rows ?? (await loadRows(nb.path))) {
    const read = await _readEncryptedResourcesForMerge(noteFolderOf(nb.path, row), nb.ext, nb.id);
    if (!read.ok) continue;
    const one = noteCollisions(row, read.resources);
    all.affectedNoteCount += one.affectedNoteCount;
    all.collisionCount += one.collisionCount;
    all.strictCollisions.push(...one.strictCollisions);
    all.caseVariantGroups.push(...one.caseVariantGroups);
    all.skippedGroups.push(...one.skippedGroups);
  }
  return all;
}

export const COLLISION_DETAILS_KEPT = 200;
export const LIST_ROWS_SHOWN = 50;

export interface RenameDetail {
  noteTitle: string;
  folder: string;
  oldName: string;
  newName: string;
}

export interface RenameResult {
  renamed: number;
  failed: number;
  details: RenameDetail[];
}

/** Renames every strict collision of the report, note by note, keeping the cover's name. */
export function renameAllCollisions(nb: ToolNotebook, report: CollisionReport, applyLists: ScanPorts['applyLists']): Promise<RenameResult> {
  return duringMaintenance(async () => {
    const out: RenameResult = { renamed: 0, failed: 0, details: [] };
    const byNote = new Map<string, StrictCollision[]>();
    for (const c of report.strictCollisions) byNote.set(c.noteId, [...(byNote.get(c.noteId) ?? []), c]);
    for (const [noteId, items] of byNote) {
      const first = items[0]!;
      const noteFolder = noteFolderOf(nb.path, { id: noteId, shard_num: first.shardNum });
      const fixed = await resolveNameCollisionsForNote(
        noteFolder,
        nb.ext,
        nb.id,
        { notebookPath: nb.path, noteId },
        first.keepResourceId,
      ).catch(() => ({ ok: false as const, reason: 'save-failed' as const }));
      if (!fixed.ok) {
        out.failed += items.length;
        continue;
      }
      out.renamed += fixed.renamed;
      applyLists(noteId, fixed.lists);
      const newName = new Map(fixed.lists.resources.map((r) => [r.id, r.name]));
      for (const c of items) {
        const now = newName.get(c.resourceId);
        if (now === undefined || now === c.name || out.details.length >= COLLISION_DETAILS_KEPT) continue;
        out.details.push({ noteTitle: c.noteTitle || c.noteId, folder: c.folder, oldName: c.name, newName: now });
      }
    }
    return out;
  });
}

// ---- Restore, revive

export const RESTORE_REASON_KEYS: Readonly<Record<string, MessageKey>> = {
  'invalid-path': 'settings.restoreFailReason.invalidPath',
  'path-mismatch': 'settings.restoreFailReason.pathMismatch',
  'already-exists': 'settings.restoreFailReason.alreadyExists',
  'shard-unresolved': 'settings.restoreFailReason.shardUnresolved',
  'noteinfo-unreadable': 'settings.restoreFailReason.noteinfoUnreadable',
  'content-unreadable': 'settings.restoreFailReason.contentUnreadable',
  'upsert-failed': 'settings.restoreFailReason.upsertFailed',
};

/** The text of a restore failure's reason ("other" for one without its own). */
export const restoreReasonText = (t: Translate, reason: string) => t(RESTORE_REASON_KEYS[reason] ?? 'settings.restoreFailReason.other');

/** "reason: count" per reason, in the order the reasons first failed, joined by ", ". */
export function restoreFailBreakdown(t: Translate, failures: readonly Pick<RestoreFailure, 'reason'>[]): string {
  const counts = new Map<string, number>();
  for (const f of failures) {
    const text = restoreReasonText(t, f.reason);
    counts.set(text, (counts.get(text) ?? 0) + 1);
  }
  return [...counts].map(([reason, count]) => t('settings.restoreFailReasonItem', { reason, count })).join(', ');
}

export function restoreFolders(nb: ToolNotebook, scan: OrphanScanResult, onCountDirty?: () => void): Promise<RestoreResult> {
  return duringMaintenance(() =>
    restoreOrphanNoteFolders(nb.path, nb.encrypted ? nb.id : null, scan.orphanNoteFolders, nb.encrypted, nb.ext, onCountDirty),
  );
}

/** Revives the orphan files that belong to a note; the store takes the notes' new lists. */
export function reviveFiles(
  nb: ToolNotebook,
  scan: OrphanScanResult,
  applyLists: ScanPorts['applyLists'],
  onProgress?: (done: number, total: number) => void,
): Promise<ReviveResult> {
  return duringMaintenance(async () => {
    const owned = scan.orphanFiles.filter((f) => f.noteId);
    const result = await reviveOrphanResources(nb.path, nb.id, nb.ext, owned, onProgress);
    for (const u of result.updatedNotes) applyLists(u.noteId, { resources: u.resources, resourceFolders: u.resourceFolders });
    return result;
  });
}

// ---- Removing references to missing files

export type SweepFailReason = 'note-not-found' | 'not-encrypted' | 'locked' | 'base-read-failed' | 'verify-failed';

export interface SweepResult {
  removed: number;
  skippedPresent: number;
  skippedCloud: number;
  skippedNoOwner: number;
  failed: number;
  failures: { noteId: string; reason: SweepFailReason }[];
}

export interface SweepItem {
  noteId: string | null;
  resourceId: string | null;
}

export interface SweepPorts {
  /** The notebook is unlocked now (asked again per note). */
  unlocked(): boolean;
  applyLists(noteId: string, lists: Lists): void;
  onProgress?(done: number, total: number): void;
}

const fileNameOf = (path: string) => path.slice(path.lastIndexOf('/') + 1);

/**
 * Takes the listed resources whose files are gone out of their notes' lists. Each one is
 * looked for on disk first: found again, or only as a cloud placeholder, it stays.
 */
export function sweepMissingResources(nb: ToolNotebook, items: readonly SweepItem[], ports: SweepPorts): Promise<SweepResult> {
  return duringMaintenance(async () => {
    const out: SweepResult = { removed: 0, skippedPresent: 0, skippedCloud: 0, skippedNoOwner: 0, failed: 0, failures: [] };
    const byNote = new Map<string, Set<string>>();
    for (const i of items) {
      if (!i.noteId || !i.resourceId) out.skippedNoOwner++;
      else byNote.set(i.noteId, (byNote.get(i.noteId) ?? new Set()).add(i.resourceId));
    }
    const fail = (noteId: string, reason: SweepFailReason, count: number) => {
      out.failed += count;
      out.failures.push({ noteId, reason });
    };
    let done = 0;
    for (const [noteId, ids] of byNote) {
      ports.onProgress?.(done++, byNote.size);
      if (!nb.encrypted) {
        fail(noteId, 'not-encrypted', ids.size);
        continue;
      }
      if (!ports.unlocked()) {
        fail(noteId, 'locked', ids.size);
        continue;
      }
      const row = await guardedDbCall('notes_db_load_note_meta', nb.path, { noteId }).catch(() => null);
      if (!row) {
        fail(noteId, 'note-not-found', ids.size);
        continue;
      }
      const noteFolder = noteFolderOf(nb.path, row);
      const read = await _readEncryptedResourcesForMerge(noteFolder, nb.ext, nb.id);
      if (!read.ok) {
        fail(noteId, 'base-read-failed', ids.size);
        continue;
      }
      const absent = new Set<string>();
      let verifyFailed = 0;
      for (const entry of read.resources) {
        if (!ids.has(entry.id)) continue;
        let verdict: string;
        try {
          const paths = candidateResourcePaths(noteFolder, entry, read.resourceFolders, nb.ext);
          verdict = await verifyResourceBodyAbsent({ dataDirPath: noteDataDir(noteFolder), fileName: fileNameOf(paths[0]!) });
          if (verdict !== 'Present' && verdict !== 'CloudPlaceholder' && (await anyExists(paths))) verdict = 'Present';
        } catch {
          verifyFailed++;
          continue;
        }
        if (verdict === 'Present') out.skippedPresent++;
        else if (verdict === 'CloudPlaceholder') out.skippedCloud++;
        else absent.add(entry.id);
      }
      // Listed no more: nothing is left to take out.
      out.skippedPresent += [...ids].filter((id) => !read.resources.some((r) => r.id === id)).length;
      if (verifyFailed > 0) fail(noteId, 'verify-failed', verifyFailed);
      if (absent.size === 0) continue;
      try {
        const saved = await saveEncryptedNoteResources(noteFolder, [], [], nb.ext, nb.id, {
          mutate: (current) => ({
            resources: current.resources.filter((r) => !absent.has(r.id)),
            resourceFolders: current.resourceFolders,
            excludedResourceIds: [...absent],
          }),
        });
        for (const id of absent) void appendOpLog('MISSING_RESOURCE_SWEEP', 'absent', { id: noteId, extra: `res=${id.slice(0, 4)}` });
        const mirror = await updateEncryptedResourcesMirror(nb.path, noteId, noteFolder, saved, { resourceIds: absent });
        if (!mirror.ok) void appendOpLog('RESOURCE_META_SYNC_FAIL', mirror.error ?? '', { id: noteId });
        ports.applyLists(noteId, mirror.view ?? saved);
        out.removed += absent.size;
      } catch {
        fail(noteId, 'base-read-failed', absent.size);
      }
    }
    ports.onProgress?.(byNote.size, byNote.size);
    return out;
  });
}

async function anyExists(paths: readonly string[]): Promise<boolean> {
  for (const p of paths) if (await fs.exists(p)) return true;
  return false;
}

// ---- Repairing image references

export interface RepairResult {
  ok: boolean;
  locked: boolean;
  scannedNotes: number;
  repairedNotes: number;
  unmatchedRefs: number;
  skippedNotes: number;
}

/**
 * The body with every displayed resource address turned into the note's stored reference
 * of that resource, and the count of addresses no live resource of the list matches.
 */
export function repairDisplayedReferences(
  body: string,
  resources: readonly EncryptedResourceEntry[],
  ext: string,
): { body: string; unmatched: number } {
  const byId = new Map(resources.filter((r) => !isTrashedFolder(r.folder)).map((r) => [r.id, r]));
  let unmatched = 0;
  const out = rewriteSources(body, (value) => {
    const id = displayUrlResourceId(value, ext);
    if (id === null) return null;
    const r = byId.get(id);
    if (!r) {
      unmatched++;
      return null;
    }
    return storedReference(folderSegments(r.folder), r.name);
  });
  return { body: out, unmatched };
}

const VAULT_ADDRESS = /(?:vault:\/\/localhost\/|\/vault\/|https?:\/\/vault\.localhost(?::\d+)?\/)resource\?/i;

/** What a repaired note's database row keeps: everything but the body, dates included. */
function rowWithBody(meta: NoteMeta, content: string): NoteRow {
  const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...kept } = meta;
  return { ...kept, content } as NoteRow;
}

export interface RepairPorts {
  unlocked(): boolean;
  /** A repaired note's new body, for the store's record and cached views. */
  applyBody(noteId: string, content: string): void;
}

/** Rewrites displayed resource addresses in the stored bodies of an encrypted notebook's notes. */
export function repairResourceUrls(nb: ToolNotebook, ports: RepairPorts): Promise<RepairResult> {
  return duringMaintenance(async () => {
    const out: RepairResult = { ok: true, locked: false, scannedNotes: 0, repairedNotes: 0, unmatchedRefs: 0, skippedNotes: 0 };
    if (!ports.unlocked()) return { ...out, ok: false, locked: true };
    for (const meta of await loadRows(nb.path)) {
      out.scannedNotes++;
      try {
        const content = await guardedDbCall('notes_db_load_note_content', nb.path, { noteId: meta.id });
        if (typeof content !== 'string' || !VAULT_ADDRESS.test(content)) continue;
        const noteFolder = noteFolderOf(nb.path, meta);
        const read = await _readEncryptedResourcesForMerge(noteFolder, nb.ext, nb.id);
        if (!read.ok) {
          out.skippedNotes++;
          continue;
        }
        const fixed = repairDisplayedReferences(content, read.resources, nb.ext);
        out.unmatchedRefs += fixed.unmatched;
        if (fixed.body === content) continue;
        await rewriteNoteFile(nb, noteFolder, fixed.body);
        await guardedDbCall('notes_db_upsert_note', nb.path, { row: rowWithBody(meta, fixed.body) });
        ports.applyBody(meta.id, fixed.body);
        out.repairedNotes++;
      } catch (err) {
        void appendOpLog('IMAGE_REF_REPAIR_FAIL', errorText(err), { id: meta.id });
        out.skippedNotes++;
      }
    }
    return out;
  });
}

// The note file sealed again with the new body; its other fields stay as they were.
async function rewriteNoteFile(nb: ToolNotebook, noteFolder: string, content: string): Promise<void> {
  const path = joinPath(noteDataDir(noteFolder), `note${nb.ext}`);
  const doc = JSON.parse(await fs.readTextFile(path)) as unknown;
  if (!isEncryptedBlob(doc)) throw new Error('note file is not sealed');
  const fields = JSON.parse(await decryptNoteData({ nonce: doc.nonce, ciphertext: doc.ciphertext }, nb.id)) as Record<string, unknown>;
  const blob = await encryptNoteData(JSON.stringify({ ...fields, content }), nb.id);
  await atomicWriteText(path, JSON.stringify(blob));
}
