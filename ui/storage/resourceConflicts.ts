// Conflict copies of a note's resource list, left by sync services beside the list: what
// they hold that the list lacks is merged in, once the copies have been stable for a while,
// never bringing back a resource deleted in this window or one whose file is gone.

import { guardedDbCall } from '../client/invoke';
import { fs } from '../client/shell';
import { errorText } from '../client/errors';
import { joinPath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import { sessionSleep } from '../client/sessions';
import { TRASH_FOLDER, noteDataDir, resShardNumberOf, resourceFolderKey } from './resourcePaths';
import {
  _readEncryptedResourcesForMerge,
  addRollbackDetectionListener,
  recheckRollback,
  canonicalJson,
  decryptBlobText,
  deletedIdsInWindow,
  enqueueFor,
  externalChangeSeenAt,
  listFileName,
  listSignature,
  noteExternalSignature,
  resourceFilesOnDisk,
  resourceNow,
  saveEncryptedNoteResources,
  updateEncryptedResourcesMirror,
} from './resourceList';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';

export const ABSORB_STABLE_MS = 10 * 60_000;
export const ABSORB_MAX_DEFERS = 3;
export const ABSORB_ON_OPEN_INTERVAL_MS = 5 * 60_000;
export const ABSORB_BEFORE_MOUNT_WAIT_MS = 3000;
const STRAY_LIST_NAME = 'resources.dat';
const MAX_COPY_BYTES = 32 * 1024 * 1024;

export type AbsorbTrigger = 'open' | 'mount' | 'rollback' | 'retry';
export type AbsorbStatus =
  | 'absorbed'
  | 'deferred'
  | 'deferLimit'
  | 'noCandidates'
  | 'datUnusable'
  | 'nothingToAdd'
  | 'noop'
  | 'saveFailed'
  | 'notMain'
  | 'noNotebook'
  | 'locked'
  | 'readOnly'
  | 'trashed';

export interface AbsorbCounts {
  res: number;
  folders: number;
  divergent: number;
  noBody: number;
  folderSkipped: number;
  renamed: number;
}
export interface AbsorbOutcome {
  status: AbsorbStatus;
  counts?: AbsorbCounts;
}

/** What the window knows of a notebook; the registry plugs in here. */
export interface AbsorbNotebookState {
  encrypted: boolean;
  unlocked: boolean;
  readOnly: boolean;
}
export interface AbsorbPorts {
  isMainWindow(): boolean;
  notebook(notebookId: string): AbsorbNotebookState | null;
  /** The store takes the merged lists of a note. */
  onAbsorbed?(noteFolder: string, lists: { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] }): void;
}
let ports: AbsorbPorts | null = null;
let releaseRollbackHook: (() => void) | null = null;

/** Installs the main window's absorption; a detected rollback then asks for a deep check. */
export function setResourceAbsorbPorts(p: AbsorbPorts | null): void {
  ports = p;
  releaseRollbackHook?.();
  releaseRollbackHook = p
    ? addRollbackDetectionListener(
        (d) => void enqueueResourcesConflictAbsorb(d.noteFolder, d.ext, d.notebookId, { deep: true, trigger: 'rollback' }),
      )
    : null;
}

// ---- Candidates and their reading

/** Files beside the list (deep: also in the shard and two-character folders) that look like copies of it. */
export async function listResourcesConflictCopyCandidates(noteFolder: string, ext: string, deep: boolean): Promise<string[]> {
  const data = noteDataDir(noteFolder);
  const list = listFileName(ext);
  const out: string[] = [];
  const look = async (dir: string) => {
    for (const e of await fs.readDir(dir).catch(() => [])) {
      const lower = e.name.toLowerCase();
      if (e.isDirectory) {
        if (deep && dir === data && (resShardNumberOf(e.name) !== null || e.name.length === 2)) await look(joinPath(dir, e.name));
        continue;
      }
      if (!e.isFile || !lower.includes('resources')) continue;
      if ((dir === data && e.name === list) || lower.endsWith('.bak') || lower.endsWith('.tmp') || e.name.startsWith('.resguard')) continue;
      out.push(joinPath(dir, e.name));
    }
  };
  await look(data);
  return out.sort();
}

export interface ConflictCopy {
  path: string;
  signature: string;
  resources: EncryptedResourceEntry[];
  resourceFolders: EncryptedResourceFolderEntry[];
}

type CopyRead = { ok: true; copy: ConflictCopy } | { ok: false; reason: string };

async function readCopy(path: string, notebookId: string): Promise<CopyRead> {
  let st;
  try {
    st = await fs.stat(path);
  } catch {
    return { ok: false, reason: 'stat_failed' };
  }
  if (st.size > MAX_COPY_BYTES) return { ok: false, reason: 'too_large' };
  let text: string;
  try {
    text = await fs.readTextFile(path);
  } catch {
    return { ok: false, reason: 'read_failed' };
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, reason: 'not_blob' };
  }
  const p = parsed as Record<string, unknown> | null;
  if (!p || typeof p.nonce !== 'string' || typeof p.ciphertext !== 'string') return { ok: false, reason: 'not_blob' };
  const d = await decryptBlobText(text, notebookId).catch(() => null);
  if (!d || !d.ok) return { ok: false, reason: 'key_or_corrupt' };
  let body: unknown;
  try {
    body = JSON.parse(d.plaintext);
  } catch {
    return { ok: false, reason: 'bad_shape' };
  }
  if (!body || typeof body !== 'object' || Array.isArray(body)) return { ok: false, reason: 'bad_shape' };
  const b = body as Record<string, unknown>;
  if (!Array.isArray(b.resources) || (b.resourceFolders !== undefined && !Array.isArray(b.resourceFolders)))
    return { ok: false, reason: 'bad_shape' };
  if (Object.keys(b).some((k) => k !== 'resources' && k !== 'resourceFolders')) return { ok: false, reason: 'unknown_keys' };
  const folders = (b.resourceFolders ?? []) as unknown[];
  const badResource = (b.resources as unknown[]).some((r) => !r || typeof (r as { id?: unknown }).id !== 'string');
  const badFolder = folders.some(
    (f) => !f || typeof (f as { id?: unknown }).id !== 'string' || typeof (f as { path?: unknown }).path !== 'string',
  );
  if (badResource || badFolder) return { ok: false, reason: 'bad_element' };
  return {
    ok: true,
    copy: {
      path,
      signature: `${st.size}:${st.mtime}`,
      resources: b.resources as EncryptedResourceEntry[],
      resourceFolders: folders as EncryptedResourceFolderEntry[],
    },
  };
}

// ---- The merge

const isTrashPath = (p: string | undefined | null) =>
  !!p && (resourceFolderKey(p) === TRASH_FOLDER || resourceFolderKey(p).startsWith(`${TRASH_FOLDER}/`));
const depth = (p: string) => resourceFolderKey(p).split('/').filter(Boolean).length;

export interface AbsorptionPlan {
  resources: EncryptedResourceEntry[];
  resourceFolders: EncryptedResourceFolderEntry[];
  counts: AbsorbCounts;
}

/** What the copies add to the list: only entries the list lacks, agreed by every copy, with their files on disk. */
export function computeConflictCopyAbsorption(
  current: { resources: readonly EncryptedResourceEntry[]; resourceFolders: readonly EncryptedResourceFolderEntry[] },
  copies: readonly Pick<ConflictCopy, 'resources' | 'resourceFolders'>[],
  deleted: ReadonlySet<string>,
  filesOnDisk: ReadonlySet<string>,
): AbsorptionPlan {
  const counts: AbsorbCounts = { res: 0, folders: 0, divergent: 0, noBody: 0, folderSkipped: 0, renamed: 0 };
  const listed = new Map(current.resources.map((r) => [r.id, r]));
  const offered = new Map<string, { entry: EncryptedResourceEntry; text: string; conflict: boolean }>();
  for (const copy of copies) {
    for (const r of copy.resources) {
      const text = canonicalJson(r);
      const known = listed.get(r.id);
      if (known) {
        if (canonicalJson(known) !== text) counts.divergent++;
        continue;
      }
      const seen = offered.get(r.id);
      if (!seen) offered.set(r.id, { entry: r, text, conflict: false });
      else if (seen.text !== text) seen.conflict = true;
    }
  }
  const resources: EncryptedResourceEntry[] = [];
  for (const [id, o] of offered) {
    if (o.conflict || deleted.has(id)) continue;
    if (!filesOnDisk.has(id)) {
      counts.noBody++;
      continue;
    }
    resources.push(o.entry);
  }
  counts.res = resources.length;

  const listedFolderIds = new Map(current.resourceFolders.map((f) => [f.id, f]));
  const listedPaths = new Set(current.resourceFolders.map((f) => resourceFolderKey(f.path)));
  const used = [...current.resources, ...resources]
    .map((r) => r.folder)
    .filter((f): f is string => !!f)
    .map(resourceFolderKey);
  const holdsResources = (p: string) => used.some((u) => u === p || u.startsWith(`${p}/`));
  const folderOffers = new Map<string, { entry: EncryptedResourceFolderEntry; text: string; conflict: boolean }>();
  for (const copy of copies) {
    for (const f of copy.resourceFolders) {
      const known = listedFolderIds.get(f.id);
      if (known) {
        if (resourceFolderKey(known.path) !== resourceFolderKey(f.path)) counts.renamed++;
        continue;
      }
      const text = canonicalJson(f);
      const seen = folderOffers.get(f.id);
      if (!seen) folderOffers.set(f.id, { entry: f, text, conflict: false });
      else if (seen.text !== text) seen.conflict = true;
    }
  }
  const resourceFolders: EncryptedResourceFolderEntry[] = [];
  const addedIds = new Set<string>();
  for (const o of [...folderOffers.values()].sort((a, b) => depth(a.entry.path) - depth(b.entry.path))) {
    const key = resourceFolderKey(o.entry.path);
    if (o.conflict || isTrashPath(o.entry.path) || listedPaths.has(key) || !holdsResources(key)) continue;
    const parent = o.entry.parent;
    if (parent && !listedFolderIds.has(parent) && !addedIds.has(parent)) {
      counts.folderSkipped++;
      continue;
    }
    resourceFolders.push(o.entry);
    addedIds.add(o.entry.id);
    listedPaths.add(key);
  }
  counts.folders = resourceFolders.length;
  return { resources, resourceFolders, counts };
}

// ---- Deferral bookkeeping (per window)

const copyFirstSeen = new Map<string, number>();
const notebookFirstSeen = new Map<string, number>();
const deferrals = new Map<string, number>();
const retryPending = new Set<string>();

function firstSeen(map: Map<string, number>, key: string): number {
  const known = map.get(key);
  if (known !== undefined) return known;
  const now = resourceNow();
  map.set(key, now);
  return now;
}

const noteIdOf = (noteFolder: string) => noteFolder.slice(noteFolder.lastIndexOf('/') + 1);
const notebookOf = (noteFolder: string) => {
  const shard = noteFolder.slice(0, noteFolder.lastIndexOf('/'));
  return shard.slice(0, shard.lastIndexOf('/'));
};

function columnCopy(
  row: { encrypted_resources: string | null; encrypted_resource_folders: string | null } | null,
): Pick<ConflictCopy, 'resources' | 'resourceFolders'> {
  const parse = (t: string | null) => {
    try {
      const v = t ? (JSON.parse(t) as unknown) : [];
      return Array.isArray(v) ? v : [];
    } catch {
      return [];
    }
  };
  const resources = parse(row?.encrypted_resources ?? null).filter(
    (r) => r && typeof r.id === 'string' && !isTrashPath(r.folder),
  ) as EncryptedResourceEntry[];
  const resourceFolders = parse(row?.encrypted_resource_folders ?? null).filter(
    (f) => f && typeof f.id === 'string' && typeof f.path === 'string',
  ) as EncryptedResourceFolderEntry[];
  return { resources, resourceFolders };
}

export interface AbsorbRequest {
  deep?: boolean;
  column?: boolean;
}

/** One absorption of a note folder's conflict copies (callers go through the queue). */
export async function absorbResourcesConflictCopies(
  noteFolder: string,
  ext: string,
  notebookId: string,
  request: AbsorbRequest = {},
): Promise<AbsorbOutcome> {
  if (!ports || !ports.isMainWindow()) return { status: 'notMain' };
  const nb = ports.notebook(notebookId);
  if (!nb) return { status: 'noNotebook' };
  if (!nb.unlocked) return { status: 'locked' };
  if (nb.readOnly) return { status: 'readOnly' };
  if (noteFolder.split('/').includes('.trash')) return { status: 'trashed' };
  if (!nb.encrypted) return { status: 'noNotebook' };

  const paths = await listResourcesConflictCopyCandidates(noteFolder, ext, request.deep === true);
  if (paths.length === 0 && !request.column) return { status: 'noCandidates' };
  const current = await _readEncryptedResourcesForMerge(noteFolder, ext, notebookId);
  // With an empty extension the list is `resources`; when it is missing, a stray
  // `resources.dat` beside it may give its entries to a new list.
  const strayStandsIn =
    ext === '' && current.ok && current.source === 'none' && paths.includes(joinPath(noteDataDir(noteFolder), STRAY_LIST_NAME));
  if (!current.ok || (current.source !== 'dat' && !strayStandsIn) || current.unknownTopLevelKeys.length > 0)
    return { status: 'datUnusable' };
  noteExternalSignature(noteFolder, await listSignature(noteFolder, ext));

  const copies: ConflictCopy[] = [];
  for (const path of paths) {
    const r = await readCopy(path, notebookId);
    if (r.ok) copies.push(r.copy);
    else void appendOpLog('RESOURCES_CONFLICT_COPY_SKIPPED', `reason=${r.reason}`, { path });
  }
  const all: Pick<ConflictCopy, 'resources' | 'resourceFolders'>[] = [...copies];
  let column: Pick<ConflictCopy, 'resources' | 'resourceFolders'> | null = null;
  if (request.column) {
    try {
      column = columnCopy(await guardedDbCall('notes_db_load_note_meta', notebookOf(noteFolder), { noteId: noteIdOf(noteFolder) }));
      all.push(column);
    } catch (err) {
      void appendOpLog('RESOURCES_COLUMN_ABSORB_READ_FAIL', errorText(err), { path: noteFolder });
    }
  }
  const files = await resourceFilesOnDisk(noteFolder, ext);
  const onDisk = new Set(files?.keys() ?? []);
  const plan = computeConflictCopyAbsorption(current, all, deletedIdsInWindow(noteFolder), onDisk);
  if (plan.resources.length === 0 && plan.resourceFolders.length === 0) return { status: 'nothingToAdd', counts: plan.counts };

  // Wait until the copies and the list have been left alone for a while.
  const now = resourceNow();
  const waits = copies.map((c) => firstSeen(copyFirstSeen, `${c.path}\n${c.signature}`) + ABSORB_STABLE_MS - now);
  const external = externalChangeSeenAt(noteFolder);
  if (external !== null) waits.push(external + ABSORB_STABLE_MS - now);
  if (column) {
    const fromFiles = computeConflictCopyAbsorption(current, copies, deletedIdsInWindow(noteFolder), onDisk);
    if (plan.resources.length > fromFiles.resources.length || plan.resourceFolders.length > fromFiles.resourceFolders.length) {
      waits.push(firstSeen(notebookFirstSeen, notebookId) + ABSORB_STABLE_MS - now);
    }
  }
  const wait = Math.max(0, ...waits);
  if (wait > 0) {
    const n = (deferrals.get(noteFolder) ?? 0) + 1;
    deferrals.set(noteFolder, n);
    if (n > ABSORB_MAX_DEFERS) return { status: 'deferLimit' };
    if (!retryPending.has(noteFolder)) {
      retryPending.add(noteFolder);
      void sessionSleep(wait + 50).then(() => {
        retryPending.delete(noteFolder);
        void enqueueResourcesConflictAbsorb(noteFolder, ext, notebookId, { ...request, trigger: 'retry' });
      });
    }
    return { status: 'deferred' };
  }
  deferrals.delete(noteFolder);

  let saved;
  try {
    saved = await saveEncryptedNoteResources(noteFolder, [], [], ext, notebookId, {
      mutate: (fresh) => {
        const again = computeConflictCopyAbsorption(fresh, all, deletedIdsInWindow(noteFolder), onDisk);
        return {
          resources: [...fresh.resources, ...again.resources],
          resourceFolders: [...fresh.resourceFolders, ...again.resourceFolders],
          info: again,
        };
      },
    });
  } catch (err) {
    void appendOpLog('RESOURCES_CONFLICT_COPY_ABSORB_FAIL', errorText(err), { path: noteFolder });
    return { status: 'saveFailed' };
  }
  const final = (saved.info as AbsorptionPlan).counts;
  if (final.res === 0 && final.folders === 0) return { status: 'noop', counts: final };
  const mirror = await updateEncryptedResourcesMirror(notebookOf(noteFolder), noteIdOf(noteFolder), noteFolder, saved);
  ports.onAbsorbed?.(noteFolder, mirror.view ?? saved);
  const c = final;
  void appendOpLog(
    'RESOURCES_CONFLICT_COPY_ABSORBED',
    `res=${c.res} folders=${c.folders} divergent=${c.divergent} noBody=${c.noBody} folderSkipped=${c.folderSkipped} renamed=${c.renamed}`,
    { path: noteFolder },
  );
  if (c.divergent > 0) void appendOpLog('RESOURCES_CONFLICT_COPY_DIVERGENT', `count=${c.divergent}`, { path: noteFolder });
  if (c.renamed > 0) void appendOpLog('RESOURCES_CONFLICT_COPY_FOLDER_RENAMED', `count=${c.renamed}`, { path: noteFolder });
  return { status: 'absorbed', counts: c };
}

// ---- The queue: one note folder at a time, requests for the same folder merged

interface Pending {
  ext: string;
  notebookId: string;
  deep: boolean;
  column: boolean;
  waiters: ((o: AbsorbOutcome) => void)[];
}
const pending = new Map<string, Pending>();
const absorbQueue = new Map<string, Promise<unknown>>();

/** Queues an absorption; a request for a folder already waiting joins it (flags combined). */
export function enqueueResourcesConflictAbsorb(
  noteFolder: string,
  ext: string,
  notebookId: string,
  request: AbsorbRequest & { trigger?: AbsorbTrigger } = {},
): Promise<AbsorbOutcome> {
  return new Promise((resolve) => {
    const waiting = pending.get(noteFolder);
    if (waiting) {
      waiting.deep ||= request.deep === true;
      waiting.column ||= request.column === true;
      waiting.waiters.push(resolve);
      return;
    }
    const entry: Pending = { ext, notebookId, deep: request.deep === true, column: request.column === true, waiters: [resolve] };
    pending.set(noteFolder, entry);
    void enqueueFor(absorbQueue, 'all', async () => {
      pending.delete(noteFolder);
      let outcome: AbsorbOutcome;
      try {
        outcome = await absorbResourcesConflictCopies(noteFolder, entry.ext, entry.notebookId, { deep: entry.deep, column: entry.column });
      } catch (err) {
        void appendOpLog('RESOURCES_CONFLICT_COPY_ABSORB_FAIL', errorText(err), { path: noteFolder });
        outcome = { status: 'saveFailed' };
      }
      // A rollback check waiting on this folder sees the merged list.
      if (outcome.status === 'absorbed') void recheckRollback(noteFolder, entry.ext, entry.notebookId);
      for (const w of entry.waiters) w(outcome);
    });
  });
}

/** Resolves once the absorption queue is empty. */
export async function conflictAbsorbIdle(): Promise<void> {
  while (absorbQueue.size > 0) await absorbQueue.get('all');
}

const lastOpenCheck = new Map<string, number>();

/** Opening a note checks its copies (and the column) at most once per five minutes. */
export function scheduleResourcesConflictAbsorbOnOpen(noteFolder: string, ext: string, notebookId: string): Promise<AbsorbOutcome> | null {
  const nb = ports?.notebook(notebookId);
  if (!nb || !nb.encrypted || !nb.unlocked) return null;
  const now = resourceNow();
  const last = lastOpenCheck.get(noteFolder);
  if (last !== undefined && now - last < ABSORB_ON_OPEN_INTERVAL_MS) return null;
  lastOpenCheck.set(noteFolder, now);
  return enqueueResourcesConflictAbsorb(noteFolder, ext, notebookId, { column: true, trigger: 'open' });
}

/** The database columns alone, as one more copy (for a note whose list may lack another device's entries). */
export function scheduleResourcesColumnAbsorb(noteFolder: string, ext: string, notebookId: string): Promise<AbsorbOutcome> {
  return enqueueResourcesConflictAbsorb(noteFolder, ext, notebookId, { column: true, trigger: 'open' });
}

/** Before mounting: one check with the column, waited for at most three seconds. */
export async function absorbResourcesConflictCopiesBeforeMount(
  noteFolder: string,
  ext: string,
  notebookId: string,
): Promise<AbsorbOutcome | null> {
  const run = enqueueResourcesConflictAbsorb(noteFolder, ext, notebookId, { column: true, trigger: 'mount' });
  const timeout = sessionSleep(ABSORB_BEFORE_MOUNT_WAIT_MS).then(() => null);
  return Promise.race([run, timeout]);
}

export function resetResourceAbsorbState(): void {
  copyFirstSeen.clear();
  notebookFirstSeen.clear();
  deferrals.clear();
  lastOpenCheck.clear();
}
