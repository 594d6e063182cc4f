// An encrypted note keeps its resource list in an encrypted file in `._data`, beside a `.bak`
// of the generation before, a journal per device (it shows when a sync service brought an
// older list back), quarantine copies, and a copy in the note's database row. A write always
// follows a successful read, so a list that cannot be read is never overwritten.

import { call, guardedDbCall } from '../client/invoke';
import { fs } from '../client/shell';
import { encryptNoteData } from '../client/commandWrappers';
import { errorText } from '../client/errors';
import { joinPath, normalizePath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import { sessionNow, settlesWithin } from '../client/sessions';
import type { EncryptedBlob } from '../client/records';
import { TRASH_FOLDER, noteDataDir, resourceFolderKey, resourceIdOfFileName } from './resourcePaths';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from './resourceTypes';
import type { ListSource, RollbackDetection, RollbackRecord } from '../state/records';
export type { ListSource, RollbackDetection, RollbackRecord };

// ---- Ports: the device's install id (the clock is the session layer's, which tests replace)

export const resourceNow = () => sessionNow();

const DEVICE_ID_KEY = 'quillmar.deviceInstallId';
let fallbackDeviceId: string | null = null;
let deviceIdSource: (() => string) | null = null;

/** The owner of the install id plugs its reader in here. */
export function setDeviceInstallIdSource(source: (() => string) | null): void {
  deviceIdSource = source;
}

export function deviceInstallId(): string {
  if (deviceIdSource) return deviceIdSource();
  try {
    if (typeof localStorage !== 'undefined') {
      const known = localStorage.getItem(DEVICE_ID_KEY);
      if (known) return known;
      const made = globalThis.crypto.randomUUID();
      localStorage.setItem(DEVICE_ID_KEY, made);
      return made;
    }
  } catch {
    // No storage in this page: one id for the page's life.
  }
  return (fallbackDeviceId ??= globalThis.crypto.randomUUID());
}

// ---- Names

export const listFileName = (ext: string) => `resources${ext}`;
export const journalFileName = (ext: string, device = deviceInstallId()) => `.resguard.${device}${ext || '.dat'}`;
const QUARANTINE_PREFIX = '.resguard-quarantine.';
const ENVELOPE_KEYS = new Set(['nonce', 'ciphertext', 'recovery_key_backup']);

export const listFilePath = (noteFolder: string, ext: string) => joinPath(noteDataDir(noteFolder), listFileName(ext));

// ---- Reading

export type ListReadReason = 'read_failed' | 'key_unavailable' | 'corrupt' | 'backup_only' | 'absent';

export interface ResourceListRead {
  ok: boolean;
  source: ListSource;
  resources: EncryptedResourceEntry[];
  resourceFolders: EncryptedResourceFolderEntry[];
  failedPaths: string[];
  unknownTopLevelKeys: string[];
  reason?: ListReadReason;
  raw?: string;
  /** The envelope's keys besides the blob, kept on the next write. */
  envelope?: Record<string, unknown>;
}

export class ResourceScanIncompleteError extends Error {
  readonly failedPaths: string[];
  readonly reason: ListReadReason | undefined;
  constructor(failedPaths: string[], reason?: ListReadReason) {
    super('RESOURCE_SCAN_INCOMPLETE');
    this.name = 'ResourceScanIncompleteError';
    this.failedPaths = failedPaths;
    this.reason = reason;
  }
}

type Decoded =
  | {
      ok: true;
      lists: { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] };
      envelope: Record<string, unknown>;
    }
  | { ok: false; reason: ListReadReason };

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const isBlob = (v: unknown): v is EncryptedBlob => isObject(v) && typeof v.nonce === 'string' && typeof v.ciphertext === 'string';

/** Decrypts a blob's JSON text; the plaintext or the reason it could not be had. */
export async function decryptBlobText(
  text: string,
  notebookId: string,
): Promise<{ ok: true; plaintext: string; envelope: Record<string, unknown> } | { ok: false; reason: 'corrupt' | 'key_unavailable' }> {
  let envelope: unknown;
  try {
    envelope = JSON.parse(text);
  } catch {
    return { ok: false, reason: 'corrupt' };
  }
  if (!isBlob(envelope)) return { ok: false, reason: 'corrupt' };
  const out = await call('decrypt_mirror_data', { blob: { nonce: envelope.nonce, ciphertext: envelope.ciphertext }, notebookId });
  if (out.status === 'key_unavailable') return { ok: false, reason: 'key_unavailable' };
  if (out.status !== 'ok' || typeof out.plaintext !== 'string') return { ok: false, reason: 'corrupt' };
  return { ok: true, plaintext: out.plaintext, envelope: envelope as unknown as Record<string, unknown> };
}

// The lists a decrypted list text holds, or null when it holds none.
function parseListText(plaintext: string): { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] } | null {
  let body: unknown;
  try {
    body = JSON.parse(plaintext);
  } catch {
    return null;
  }
  if (!isObject(body) || !Array.isArray(body.resources)) return null;
  const folders = Array.isArray(body.resourceFolders) ? body.resourceFolders : [];
  return { resources: body.resources as EncryptedResourceEntry[], resourceFolders: folders as EncryptedResourceFolderEntry[] };
}

async function decodeList(text: string, notebookId: string): Promise<Decoded> {
  const d = await decryptBlobText(text, notebookId);
  if (!d.ok) return d;
  const lists = parseListText(d.plaintext);
  return lists ? { ok: true, lists, envelope: d.envelope } : { ok: false, reason: 'corrupt' };
}

type TextRead = { state: 'ok'; text: string } | { state: 'absent' } | { state: 'failed'; reason: 'read_failed' | 'corrupt' };

async function readText(path: string): Promise<TextRead> {
  try {
    const text = await call('read_optional_text_file', { path });
    return text === null ? { state: 'absent' } : { state: 'ok', text };
  } catch (err) {
    return { state: 'failed', reason: errorText(err).startsWith('invalid_data:') ? 'corrupt' : 'read_failed' };
  }
}

// Per window: the JSON text of every entry read or written, by note folder, to tell stale copies.
const snapshots = new Map<string, Map<string, string>>();

/** JSON text with the keys sorted, so that equal entries give equal texts. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (isObject(value)) {
    return `{${Object.keys(value)
      .filter((k) => value[k] !== undefined)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

function recordSnapshots(
  noteFolder: string,
  resources: readonly EncryptedResourceEntry[],
  folders: readonly EncryptedResourceFolderEntry[],
): void {
  let m = snapshots.get(noteFolder);
  if (!m) snapshots.set(noteFolder, (m = new Map()));
  for (const r of resources) if (r && typeof r.id === 'string') m.set(`r:${r.id}`, canonicalJson(r));
  for (const f of folders) if (f && typeof f.id === 'string') m.set(`f:${f.id}`, canonicalJson(f));
}

const failed = (reason: ListReadReason, path: string): ResourceListRead => ({
  ok: false,
  source: 'none',
  resources: [],
  resourceFolders: [],
  failedPaths: [path],
  unknownTopLevelKeys: [],
  reason,
});

/** Reads a note's list: the list file, else (with no `.bak`) the older place in the body file. */
export async function _readEncryptedResourcesForMerge(
  noteFolder: string,
  ext: string,
  notebookId: string,
  keepRaw = false,
): Promise<ResourceListRead> {
  const path = listFilePath(noteFolder, ext);
  const read = await readText(path);
  if (read.state === 'failed') return failed(read.reason, path);
  if (read.state === 'ok') {
    const d = await decodeList(read.text, notebookId);
    if (!d.ok) return failed(d.reason, path);
    recordSnapshots(noteFolder, d.lists.resources, d.lists.resourceFolders);
    const unknown = Object.keys(d.envelope).filter((k) => !ENVELOPE_KEYS.has(k));
    const out: ResourceListRead = {
      ok: true,
      source: 'dat',
      ...d.lists,
      failedPaths: [],
      unknownTopLevelKeys: unknown,
      envelope: d.envelope,
    };
    if (keepRaw) out.raw = read.text;
    return out;
  }
  let bakExists: boolean;
  try {
    bakExists = await fs.exists(`${path}.bak`);
  } catch {
    bakExists = true;
  }
  if (bakExists) return failed('backup_only', `${path}.bak`);
  const older = joinPath(noteDataDir(noteFolder), `note${ext}`);
  const body = await readText(older);
  if (body.state === 'failed') return failed(body.reason, older);
  if (body.state === 'ok') {
    const d = await decodeList(body.text, notebookId);
    if (d.ok) return { ok: true, source: 'note.dat', ...d.lists, failedPaths: [], unknownTopLevelKeys: [] };
    // Today's body file holds the note, not a list: only an unreadable blob blocks the list.
    if (d.reason === 'key_unavailable') return failed(d.reason, older);
  }
  return { ok: true, source: 'none', resources: [], resourceFolders: [], failedPaths: [], unknownTopLevelKeys: [], reason: 'absent' };
}

const LIST_BATCH = 125;
const LIST_CALLS = 8;

/** Every note folder asked for, with its list when a batch gave one (null when it did not). */
export type BatchedResourceLists = Map<string, ResourceListRead | null>;

/**
 * The list files of many note folders opened and decrypted by the back end, in at most eight
 * batches that are all sent at once: a call sent after them cannot hold them up.
 */
export async function batchReadEncryptedResourceLists(
  noteFolders: readonly string[],
  ext: string,
  notebookId: string,
): Promise<BatchedResourceLists> {
  const out: BatchedResourceLists = new Map();
  const size = Math.max(LIST_BATCH, Math.ceil(noteFolders.length / LIST_CALLS));
  const starts = Array.from({ length: Math.ceil(noteFolders.length / size) }, (_, i) => i * size);
  await Promise.all(
    starts.map(async (start) => {
      const chunk = noteFolders.slice(start, start + size);
      const paths = chunk.map((f) => listFilePath(f, ext));
      const reads = await call('batch_read_encrypted_notes', { notePaths: paths, notebookId }).catch(() => []);
      const byPath = new Map(reads.map((r) => [r.note_path, r]));
      chunk.forEach((folder, i) => {
        const text = byPath.get(paths[i]!)?.plaintext;
        const lists = typeof text === 'string' ? parseListText(text) : null;
        out.set(folder, lists ? { ok: true, source: 'dat', ...lists, failedPaths: [], unknownTopLevelKeys: [] } : null);
      });
    }),
  );
  return out;
}

/**
 * The lists of many notes for reading only (a scan): the list files are opened and decrypted
 * in batches by the back end, and a note whose file the batch could not give (absent, only a
 * backup, an older place, damaged) is read the usual way. In the order of `noteFolders`.
 * What the batch gives is not taken as this window's view of the lists: a scan only reads.
 * `batched`: what batches read earlier gave; only the folders they did not ask for are batched.
 */
export async function readEncryptedResourceListsForScan(
  noteFolders: readonly string[],
  ext: string,
  notebookId: string,
  batched?: BatchedResourceLists,
): Promise<ResourceListRead[]> {
  const earlier = batched ?? new Map<string, ResourceListRead | null>();
  const rest = await batchReadEncryptedResourceLists(
    noteFolders.filter((f) => !earlier.has(f)),
    ext,
    notebookId,
  );
  const out: ResourceListRead[] = [];
  for (const folder of noteFolders)
    out.push(earlier.get(folder) ?? rest.get(folder) ?? (await _readEncryptedResourcesForMerge(folder, ext, notebookId)));
  return out;
}

// ---- The journal

export interface ResguardJournal {
  schemaVersion: 1;
  deviceInstallId: string;
  updatedAt: string;
  lastWrittenIds: string[];
  contentHash: string;
}

/** The ids joined by ",", hashed h = h*31 + unit over UTF-16 units as unsigned 32 bits, base 36. */
export function resguardContentHash(sortedIds: readonly string[]): string {
  const text = sortedIds.join(',');
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) >>> 0;
  return h.toString(36);
}

const journalPath = (noteFolder: string, ext: string) => joinPath(noteDataDir(noteFolder), journalFileName(ext));

export async function readResguardJournal(noteFolder: string, ext: string, notebookId: string): Promise<ResguardJournal | null> {
  const read = await readText(journalPath(noteFolder, ext));
  if (read.state !== 'ok') return null;
  const d = await decryptBlobText(read.text, notebookId);
  if (!d.ok) return null;
  try {
    const j = JSON.parse(d.plaintext) as ResguardJournal;
    return Array.isArray(j.lastWrittenIds) ? j : null;
  } catch {
    return null;
  }
}

export async function writeResguardJournal(noteFolder: string, ext: string, notebookId: string, ids: readonly string[]): Promise<boolean> {
  const sorted = [...new Set(ids)].sort();
  const journal: ResguardJournal = {
    schemaVersion: 1,
    deviceInstallId: deviceInstallId(),
    updatedAt: new Date(resourceNow()).toISOString(),
    lastWrittenIds: sorted,
    contentHash: resguardContentHash(sorted),
  };
  try {
    const blob = await encryptNoteData(JSON.stringify(journal), notebookId);
    await fs.writeTextFile(journalPath(noteFolder, ext), JSON.stringify(blob));
    return true;
  } catch (err) {
    void appendOpLog('RESGUARD_JOURNAL_WRITE_FAIL', errorText(err), { path: noteFolder });
    return false;
  }
}

// ---- Quarantine copies

const quarantineStamp = (name: string) => {
  if (!name.startsWith(QUARANTINE_PREFIX)) return null;
  const m = /^(\d+)/.exec(name.slice(QUARANTINE_PREFIX.length));
  return m ? Number(m[1]) : null;
};

/** Copies the list (and its `.bak`) aside under a time stamp; only the three newest stamps stay. */
export async function makeQuarantineCopies(noteFolder: string, ext: string, currentRaw?: string): Promise<boolean> {
  const data = noteDataDir(noteFolder);
  const list = listFilePath(noteFolder, ext);
  const names = (await fs.readDir(data)).map((e) => e.name);
  const stamps = [...new Set(names.map(quarantineStamp).filter((s): s is number => s !== null))].sort((a, b) => b - a);
  if (currentRaw !== undefined && stamps.length > 0) {
    const newest = await readText(joinPath(data, `${QUARANTINE_PREFIX}${stamps[0]}${ext}`));
    if (newest.state === 'ok' && newest.text === currentRaw) return true;
  }
  let stamp = resourceNow();
  while (stamps.includes(stamp)) stamp++;
  if (names.includes(listFileName(ext))) await fs.copyFile(list, joinPath(data, `${QUARANTINE_PREFIX}${stamp}${ext}`));
  if (names.includes(`${listFileName(ext)}.bak`)) await fs.copyFile(`${list}.bak`, joinPath(data, `${QUARANTINE_PREFIX}${stamp}.bak`));
  const keep = new Set([stamp, ...stamps].slice(0, 3));
  for (const name of names) {
    const s = quarantineStamp(name);
    if (s !== null && !keep.has(s)) await fs.remove(joinPath(data, name)).catch(() => undefined);
  }
  return true;
}

// ---- Rollback judgement

export type RollbackVerdict =
  | { kind: 'none' | 'deleted' | 'unknown'; missing: string[]; withFiles: string[] }
  | { kind: 'rolledBack'; missing: string[]; withFiles: string[] };

export function rollbackMissingIds(journal: ResguardJournal | null, ...present: Iterable<string>[]): string[] {
  if (!journal) return [];
  const known = new Set<string>();
  for (const set of present) for (const id of set) known.add(id);
  return journal.lastWrittenIds.filter((id) => !known.has(id));
}

const notebookOf = (noteFolder: string) => {
  const shard = noteFolder.slice(0, noteFolder.lastIndexOf('/'));
  return shard.slice(0, shard.lastIndexOf('/'));
};

/** The note's resource files on disk by id, or null when the listing was incomplete. */
export async function resourceFilesOnDisk(noteFolder: string, ext: string): Promise<Map<string, string> | null> {
  try {
    const r = await call('scan_data_dir_deep', { dataDirPath: noteDataDir(noteFolder), notebookPath: notebookOf(noteFolder) });
    if (r.truncated) return null;
    const out = new Map<string, string>();
    for (const f of r.files) {
      const name = f.path.slice(f.path.lastIndexOf('/') + 1);
      if (name.endsWith('.bak')) continue;
      const id = resourceIdOfFileName(name, ext);
      if (id !== null && !out.has(id)) out.set(id, f.path);
    }
    return out;
  } catch {
    return null;
  }
}

export async function judgeRollback(noteFolder: string, ext: string, missing: string[]): Promise<RollbackVerdict> {
  if (missing.length === 0) return { kind: 'none', missing, withFiles: [] };
  const files = await resourceFilesOnDisk(noteFolder, ext);
  if (!files) return { kind: 'unknown', missing, withFiles: [] };
  const withFiles = missing.filter((id) => files.has(id));
  return withFiles.length > 0 ? { kind: 'rolledBack', missing, withFiles } : { kind: 'deleted', missing, withFiles: [] };
}

// Missing sets handled in this window, by note folder, and which of them were quarantined.
const handledMissing = new Map<string, string>();
const quarantinedMissing = new Map<string, string>();
const setKey = (ids: readonly string[]) => [...ids].sort().join(',');

const shardOfPath = (path: string) => {
  const m = /\/res_(\d{4,})\/[^/]+$/.exec(path);
  return m ? Number(m[1]) : undefined;
};

/** An entry for an id brought back: this window's own copy, else what the file's header says. */
async function entryForMissing(
  noteFolder: string,
  id: string,
  notebookId: string,
  files: Map<string, string> | null,
): Promise<EncryptedResourceEntry | null> {
  const snap = snapshots.get(noteFolder)?.get(`r:${id}`);
  if (snap) return JSON.parse(snap) as EncryptedResourceEntry;
  const path = files?.get(id);
  if (!path) return null;
  const now = new Date(resourceNow()).toISOString();
  const entry: EncryptedResourceEntry = { id, name: id, mimeType: 'application/octet-stream', size: 0, createdAt: now, updatedAt: now };
  const shard = shardOfPath(path);
  if (shard !== undefined) entry.resShardNum = shard;
  try {
    const h = await call('read_resource_v2_header', { resourcePath: path, notebookId });
    if (h.kind === 'v2v3') Object.assign(entry, { name: h.name || id, mimeType: h.mime || 'application/octet-stream', size: h.size });
  } catch {
    // The header is a nicety: the entry keeps the id as its name.
  }
  return entry;
}

// ---- Writing

export interface SaveOptions {
  atomic?: boolean;
  excludedResourceIds?: Iterable<string>;
  excludedFolderIds?: Iterable<string>;
  /** Ids that may move into or out of the trash with this write. */
  trashMoveIds?: Iterable<string>;
  insertOnly?: boolean;
  mutate?: ResourceListMutation;
}

export interface MutationInput {
  resources: EncryptedResourceEntry[];
  resourceFolders: EncryptedResourceFolderEntry[];
  source: ListSource;
  hasUnknownKeys: boolean;
}
export interface MutationOutput {
  resources: EncryptedResourceEntry[];
  resourceFolders: EncryptedResourceFolderEntry[];
  excludedResourceIds?: Iterable<string>;
  excludedFolderIds?: Iterable<string>;
  info?: unknown;
}
export type ResourceListMutation = (current: MutationInput) => MutationOutput | Promise<MutationOutput>;

export interface SavedResourceList {
  resources: EncryptedResourceEntry[];
  resourceFolders: EncryptedResourceFolderEntry[];
  info?: unknown;
  /** Set when the write found a rollback and brought ids back. */
  rollback?: RollbackVerdict;
}

const folderQueues = new Map<string, Promise<unknown>>();

/** Runs `job` after every earlier job of the same key; the chain survives failures. */
export function enqueueFor<T>(queues: Map<string, Promise<unknown>>, key: string, job: () => Promise<T>): Promise<T> {
  const before = queues.get(key) ?? Promise.resolve();
  const run = before.then(job, job);
  const tail = run.catch(() => undefined);
  queues.set(key, tail);
  void tail.then(() => {
    if (queues.get(key) === tail) queues.delete(key);
  });
  return run;
}

export const runUnderListLock = <T>(noteFolder: string, job: () => Promise<T>) => enqueueFor(folderQueues, normalizePath(noteFolder), job);

// Resource writes of a notebook that began before their list write was queued (an image being
// encrypted and stored), by normalised notebook path.
const startedWrites = new Map<string, Set<Promise<unknown>>>();

/** Counts `work` among the notebook's pending resource writes until it settles. */
export function trackEncryptedResourceWrite<T>(notebookPath: string, work: Promise<T>): Promise<T> {
  const key = normalizePath(notebookPath);
  let set = startedWrites.get(key);
  if (!set) startedWrites.set(key, (set = new Set()));
  const pending = set;
  pending.add(work);
  const done = () => {
    pending.delete(work);
    if (pending.size === 0 && startedWrites.get(key) === pending) startedWrites.delete(key);
  };
  work.then(done, done);
  return work;
}

/** The notebook's resource-list writes, column mirrors and tracked writes pending now. */
export function pendingEncryptedResourceWrites(notebookPath: string): Promise<unknown>[] {
  const root = normalizePath(notebookPath);
  const inside = `${root}/`;
  const pending: Promise<unknown>[] = [...(startedWrites.get(root) ?? [])];
  for (const [folder, tail] of folderQueues) if (folder.startsWith(inside)) pending.push(tail);
  for (const [key, tail] of mirrorQueues) if (normalizePath(key.slice(0, key.indexOf('\n'))) === root) pending.push(tail);
  return pending;
}

/**
 * Waits for the resource writes of the notebook pending now, at most `ms`; true when they all
 * ended. Writes queued after the call are not waited for.
 */
export function waitEncryptedResourceWrites(notebookPath: string, ms: number): Promise<boolean> {
  const pending = pendingEncryptedResourceWrites(notebookPath);
  if (pending.length === 0) return Promise.resolve(true);
  return settlesWithin(Promise.allSettled(pending), ms);
}

const isTrashed = (folder: string | undefined | null) => !!folder && (folder === TRASH_FOLDER || folder.startsWith(`${TRASH_FOLDER}/`));

const deletedInWindow = new Map<string, Set<string>>();
export const deletedIdsInWindow = (noteFolder: string): ReadonlySet<string> => deletedInWindow.get(noteFolder) ?? new Set();

// Signatures of the list file: the last one seen from outside (and since when), and this window's own.
// A first sighting is the baseline (firstSeen null), not a change.
const externalSignature = new Map<string, { sig: string; firstSeen: number | null }>();
const ownSignatures = new Map<string, string[]>();

export async function listSignature(noteFolder: string, ext: string): Promise<string | null> {
  try {
    const st = await fs.stat(listFilePath(noteFolder, ext));
    return `${st.size}:${st.mtime}`;
  } catch {
    return null;
  }
}

export function noteExternalSignature(noteFolder: string, sig: string | null): void {
  if (sig === null || (ownSignatures.get(noteFolder) ?? []).includes(sig)) return;
  const known = externalSignature.get(noteFolder);
  if (!known) externalSignature.set(noteFolder, { sig, firstSeen: null });
  else if (known.sig !== sig) externalSignature.set(noteFolder, { sig, firstSeen: resourceNow() });
}
export const externalChangeSeenAt = (noteFolder: string) => externalSignature.get(noteFolder)?.firstSeen ?? null;

function rememberOwnSignature(noteFolder: string, sig: string | null): void {
  if (sig === null) return;
  const list = [...(ownSignatures.get(noteFolder) ?? []), sig].slice(-8);
  ownSignatures.set(noteFolder, list);
}

/** Folders of the same path (ignoring case and a trailing "/") become one; children follow. */
export function normalizeResourceFolders(
  folders: readonly EncryptedResourceFolderEntry[],
  listedIds: ReadonlySet<string> = new Set(),
): EncryptedResourceFolderEntry[] {
  const byKey = new Map<string, EncryptedResourceFolderEntry>();
  const replaced = new Map<string, string>();
  const rank = (f: EncryptedResourceFolderEntry) => (listedIds.has(f.id) ? 2 : 0) + (f.diskName ? 1 : 0);
  for (const f of folders) {
    const key = resourceFolderKey(f.path);
    const kept = byKey.get(key);
    if (!kept) byKey.set(key, f);
    else if (rank(f) > rank(kept)) {
      replaced.set(kept.id, f.id);
      byKey.set(key, f);
    } else replaced.set(f.id, kept.id);
  }
  return [...byKey.values()].map((f) => (f.parent && replaced.has(f.parent) ? { ...f, parent: replaced.get(f.parent)! } : f));
}

// The notebook's recovery wrap, copied into every list so that each note folder carries one.
const recoveryKeyBackup = (noteFolder: string, notebookId: string) => notebookRecoveryBackup(notebookOf(noteFolder), notebookId);

/** The copy of a notebook's recovery wrap that its note files carry, or null when it has none. */
export async function notebookRecoveryBackup(notebookPath: string, notebookId: string): Promise<Record<string, unknown> | null> {
  const read = await readText(joinPath(notebookPath, '.notebookinfo'));
  if (read.state !== 'ok') return null;
  try {
    const info = JSON.parse(read.text) as { encryption?: { recovery_wrapped_key?: unknown } };
    const wrap = info.encryption?.recovery_wrapped_key;
    if (!isBlob(wrap)) return null;
    return { v: 1, notebook_id: notebookId, recovery_wrapped_key: { nonce: wrap.nonce, ciphertext: wrap.ciphertext } };
  } catch {
    return null;
  }
}

function mergeById<T extends { id: string }>(current: readonly T[], given: readonly T[]): T[] {
  const byId = new Map(given.map((g) => [g.id, g]));
  const out = current.map((c) => byId.get(c.id) ?? c);
  const known = new Set(current.map((c) => c.id));
  for (const g of given)
    if (!known.has(g.id)) {
      out.push(g);
      known.add(g.id);
    }
  return out;
}

const firstOf = (ids: readonly string[]) => (ids.length > 0 ? ` first=${ids[0]}` : '');

/** Writes a note's list (queued per note folder, always after a successful read). */
export function saveEncryptedNoteResources(
  noteFolder: string,
  resources: readonly EncryptedResourceEntry[],
  folders: readonly EncryptedResourceFolderEntry[],
  ext: string,
  notebookId: string,
  options: SaveOptions = {},
): Promise<SavedResourceList> {
  return runUnderListLock(noteFolder, () => writeList(noteFolder, resources, folders, ext, notebookId, options));
}

async function writeList(
  noteFolder: string,
  givenResources: readonly EncryptedResourceEntry[],
  givenFolders: readonly EncryptedResourceFolderEntry[],
  ext: string,
  notebookId: string,
  options: SaveOptions,
): Promise<SavedResourceList> {
  const sigBefore = await listSignature(noteFolder, ext);
  noteExternalSignature(noteFolder, sigBefore);
  const before = new Map(snapshots.get(noteFolder) ?? []);
  const current = await _readEncryptedResourcesForMerge(noteFolder, ext, notebookId, true);
  if (!current.ok) throw new ResourceScanIncompleteError(current.failedPaths, current.reason);
  const journal = current.source === 'dat' ? await readResguardJournal(noteFolder, ext, notebookId) : null;

  let resources = [...givenResources];
  let folders = [...givenFolders];
  const excludedRes = new Set(options.excludedResourceIds ?? []);
  const excludedFolders = new Set(options.excludedFolderIds ?? []);
  let info: unknown;
  if (options.mutate) {
    const out = await options.mutate({
      resources: [...current.resources],
      resourceFolders: [...current.resourceFolders],
      source: current.source,
      hasUnknownKeys: current.unknownTopLevelKeys.length > 0,
    });
    resources = [...out.resources];
    folders = [...out.resourceFolders];
    for (const id of out.excludedResourceIds ?? []) excludedRes.add(id);
    for (const id of out.excludedFolderIds ?? []) excludedFolders.add(id);
    info = out.info;
  }
  const currentById = new Map(current.resources.map((r) => [r.id, r]));
  if (options.insertOnly) {
    const dropped = resources.filter((r) => currentById.has(r.id)).map((r) => r.id);
    if (dropped.length > 0)
      void appendOpLog('RESOURCE_INSERT_ONLY_IF_ABSENT_DROPPED', `count=${dropped.length}${firstOf(dropped)}`, { path: noteFolder });
    resources = resources.filter((r) => !currentById.has(r.id));
  }
  if (!options.mutate && current.source !== 'none') {
    // A given entry equal to what this window last saw, while the file now holds another, is stale.
    const stale: string[] = [];
    const pick = <T extends { id: string }>(kind: 'r' | 'f', given: T[], cur: Map<string, T>) =>
      given.map((g) => {
        const c = cur.get(g.id);
        const seen = before.get(`${kind}:${g.id}`);
        if (c && seen !== undefined && canonicalJson(g) === seen && canonicalJson(c) !== seen) {
          stale.push(g.id);
          return c;
        }
        return g;
      });
    resources = pick('r', resources, currentById);
    folders = pick('f', folders, new Map(current.resourceFolders.map((f) => [f.id, f])));
    if (stale.length > 0)
      void appendOpLog('RESOURCE_STALE_OVERLAY_PREVENTED', `count=${stale.length}${firstOf(stale)}`, { path: noteFolder });
  }
  const degraded = resources.filter((r) => !r.folder && currentById.get(r.id)?.folder).map((r) => r.id);
  if (degraded.length > 0)
    void appendOpLog('RESOURCE_FOLDER_DEGRADE_DETECTED', `count=${degraded.length}${firstOf(degraded)}`, { path: noteFolder });

  let merged = mergeById(current.resources, resources);
  const mayMove = new Set(options.trashMoveIds ?? []);
  const blocked: string[] = [];
  merged = merged.map((r) => {
    const c = currentById.get(r.id);
    if (!c || c === r || isTrashed(c.folder) === isTrashed(r.folder) || mayMove.has(r.id)) return r;
    blocked.push(r.id);
    const kept: EncryptedResourceEntry = { ...r };
    for (const k of ['folder', 'trashedFrom', 'wasThumbnail'] as const) {
      if (c[k] === undefined) delete kept[k];
      else (kept as unknown as Record<string, unknown>)[k] = c[k];
    }
    return kept;
  });
  if (blocked.length > 0) void appendOpLog('TRASH_REVIVAL_BLOCKED', `count=${blocked.length}${firstOf(blocked)}`, { path: noteFolder });
  merged = merged.filter((r) => !excludedRes.has(r.id));
  const listedFolderIds = new Set(current.resourceFolders.map((f) => f.id));
  const mergedFolders = normalizeResourceFolders(
    mergeById(current.resourceFolders, folders).filter((f) => !excludedFolders.has(f.id)),
    listedFolderIds,
  );

  // A list brought back by a sync service lacks ids this device wrote: bring back those whose files remain.
  let rollback: RollbackVerdict | undefined;
  if (current.source === 'dat' && journal) {
    const missing = rollbackMissingIds(
      journal,
      current.resources.map((r) => r.id),
      merged.map((r) => r.id),
      excludedRes,
    );
    if (missing.length > 0) {
      const key = setKey(missing);
      let back: string[] = [];
      let files: Map<string, string> | null = null;
      if (handledMissing.get(noteFolder) === key) {
        files = await resourceFilesOnDisk(noteFolder, ext);
        back = files ? missing.filter((id) => files!.has(id)) : missing;
      } else {
        rollback = await judgeRollback(noteFolder, ext, missing);
        if (rollback.kind === 'unknown') back = missing;
        else if (rollback.kind === 'rolledBack') {
          back = rollback.withFiles;
          files = await resourceFilesOnDisk(noteFolder, ext);
          if (quarantinedMissing.get(noteFolder) !== key) {
            await makeQuarantineCopies(noteFolder, ext, current.raw).catch(() => false);
            quarantinedMissing.set(noteFolder, key);
          }
          handledMissing.set(noteFolder, key);
        }
      }
      for (const id of back) {
        const entry = await entryForMissing(noteFolder, id, notebookId, files);
        if (entry && !merged.some((r) => r.id === id)) merged.push(entry);
      }
    }
  }

  const path = listFilePath(noteFolder, ext);
  if (current.source === 'dat') await fs.copyFile(path, `${path}.bak`).catch(() => undefined);
  const blob = await encryptNoteData(JSON.stringify({ resources: merged, resourceFolders: mergedFolders }), notebookId);
  const envelope: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(current.envelope ?? {})) if (!ENVELOPE_KEYS.has(k)) envelope[k] = v;
  envelope.nonce = blob.nonce;
  envelope.ciphertext = blob.ciphertext;
  const backup = (await recoveryKeyBackup(noteFolder, notebookId)) ?? current.envelope?.recovery_key_backup;
  if (backup !== undefined) envelope.recovery_key_backup = backup;
  await fs.mkdir(noteDataDir(noteFolder), { recursive: true }).catch(() => undefined);
  await fs.writeTextFile(path, JSON.stringify(envelope));
  rememberOwnSignature(noteFolder, await listSignature(noteFolder, ext));

  if (excludedRes.size > 0) {
    const set = deletedInWindow.get(noteFolder) ?? new Set<string>();
    for (const id of excludedRes) set.add(id);
    deletedInWindow.set(noteFolder, set);
  }
  await writeResguardJournal(
    noteFolder,
    ext,
    notebookId,
    merged.map((r) => r.id),
  );
  recordSnapshots(noteFolder, merged, mergedFolders);
  if (rollback?.kind === 'rolledBack') {
    void appendOpLog('RESOURCES_DAT_ROLLBACK_DETECTED_AT_SAVE', `count=${rollback.withFiles.length}`, { path: noteFolder });
    reportRollback({ noteFolder, ext, notebookId, count: rollback.withFiles.length, atSave: true });
  }
  const out: SavedResourceList = { resources: merged, resourceFolders: mergedFolders };
  if (info !== undefined) out.info = info;
  if (rollback) out.rollback = rollback;
  return out;
}

// ---- Reading with the background checks

const rollbackListeners = new Set<(d: RollbackDetection) => void>();

/** The store (rollback records) and the conflict absorption (a deep check) listen here; returns the release. */
export function addRollbackDetectionListener(listener: (d: RollbackDetection) => void): () => void {
  rollbackListeners.add(listener);
  return () => rollbackListeners.delete(listener);
}

function reportRollback(d: Omit<RollbackDetection, 'noteId' | 'detectedAt'>): void {
  const full: RollbackDetection = {
    ...d,
    noteId: d.noteFolder.slice(d.noteFolder.lastIndexOf('/') + 1),
    detectedAt: new Date(resourceNow()).toISOString(),
  };
  for (const l of [...rollbackListeners]) {
    try {
      l(full);
    } catch (err) {
      console.warn('[resources] rollback listener failed:', err);
    }
  }
}

const rollbackChecks = new Map<string, Promise<unknown>>();

/** Checks a note folder's list for a rollback again (after a conflict absorption ended). */
export function recheckRollback(noteFolder: string, ext: string, notebookId: string): Promise<void> {
  return enqueueFor(rollbackChecks, noteFolder, async () => {
    const read = await _readEncryptedResourcesForMerge(noteFolder, ext, notebookId, true);
    if (read.ok && read.source === 'dat') await checkRollbackOnRead(noteFolder, ext, notebookId, read);
  }).catch((err) => console.warn('[resources] rollback check failed:', err));
}

/** Resolves when the note folder's queued rollback checks have run. */
export function rollbackCheckIdle(noteFolder: string): Promise<void> {
  return (rollbackChecks.get(noteFolder) ?? Promise.resolve()).then(
    () => undefined,
    () => undefined,
  );
}

async function checkRollbackOnRead(noteFolder: string, ext: string, notebookId: string, read: ResourceListRead): Promise<void> {
  const journal = await readResguardJournal(noteFolder, ext, notebookId);
  if (!journal) return;
  const missing = rollbackMissingIds(
    journal,
    read.resources.map((r) => r.id),
  );
  const verdict = await judgeRollback(noteFolder, ext, missing);
  if (verdict.kind === 'deleted') {
    await writeResguardJournal(
      noteFolder,
      ext,
      notebookId,
      read.resources.map((r) => r.id),
    );
    return;
  }
  if (verdict.kind !== 'rolledBack') return;
  const key = setKey(missing);
  if (handledMissing.get(noteFolder) === key) return;
  handledMissing.set(noteFolder, key);
  if (quarantinedMissing.get(noteFolder) !== key) {
    await makeQuarantineCopies(noteFolder, ext, read.raw).catch(() => false);
    quarantinedMissing.set(noteFolder, key);
  }
  void appendOpLog('RESOURCES_DAT_ROLLBACK_DETECTED', `count=${verdict.withFiles.length}`, { path: noteFolder });
  reportRollback({ noteFolder, ext, notebookId, count: verdict.withFiles.length, atSave: false });
  // The entries whose files remain come back with an unchanged write, which also renews the journal.
  await saveEncryptedNoteResources(noteFolder, [], [], ext, notebookId);
}

/** The read for display: a "dat" list is checked for a rollback in the background; an old-place list is moved into the list file. */
export async function readEncryptedNoteResources(
  noteFolder: string,
  ext: string,
  notebookId: string,
  keepRaw = false,
): Promise<ResourceListRead> {
  const read = await _readEncryptedResourcesForMerge(noteFolder, ext, notebookId, true);
  if (read.ok && read.source === 'dat') {
    const check = enqueueFor(rollbackChecks, noteFolder, () => checkRollbackOnRead(noteFolder, ext, notebookId, read)).catch((err) => {
      console.warn('[resources] rollback check failed:', err);
    });
    void check;
  } else if (read.ok && read.source === 'note.dat' && read.resources.length > 0) {
    await saveEncryptedNoteResources(noteFolder, read.resources, read.resourceFolders, ext, notebookId).catch((err) => {
      void appendOpLog('ENCRYPTED_RESOURCES_SAVE_FAIL', errorText(err), { path: noteFolder });
    });
  }
  if (!keepRaw) delete read.raw;
  return read;
}

// ---- The database mirror

export interface MirrorRemovals {
  resourceIds?: Iterable<string>;
  folderIds?: Iterable<string>;
  folderPathKeys?: Iterable<string>;
  folderPathPrefixes?: Iterable<string>;
}

export interface MirrorUpdateResult {
  ok: boolean;
  phase?: 'read' | 'write';
  error?: string;
  view?: { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] };
  keptColumnOnly: number;
}

const mirrorQueues = new Map<string, Promise<unknown>>();

function parseColumn<T>(text: string | null | undefined): T[] {
  if (!text) return [];
  try {
    const v = JSON.parse(text) as unknown;
    return Array.isArray(v) ? (v as T[]) : [];
  } catch {
    return [];
  }
}

/**
 * Writes the written lists into the note row's columns, keeping the entries only the
 * columns hold (written by another device whose list this one lacks).
 */
export function updateEncryptedResourcesMirror(
  notebookPath: string,
  noteId: string,
  noteFolder: string,
  written: { resources: readonly EncryptedResourceEntry[]; resourceFolders: readonly EncryptedResourceFolderEntry[] },
  removals: MirrorRemovals = {},
): Promise<MirrorUpdateResult> {
  return enqueueFor(mirrorQueues, `${notebookPath}\n${noteId}`, async () => {
    let row;
    try {
      row = await guardedDbCall('notes_db_load_note_meta', notebookPath, { noteId });
    } catch (err) {
      return { ok: false, phase: 'read' as const, error: errorText(err), keptColumnOnly: 0 };
    }
    const removedIds = new Set(removals.resourceIds ?? []);
    const removedFolderIds = new Set(removals.folderIds ?? []);
    const removedKeys = new Set([...(removals.folderPathKeys ?? [])].map((k) => resourceFolderKey(k)));
    const prefixes = [...(removals.folderPathPrefixes ?? [])].map((p) => resourceFolderKey(p));
    const folderGone = (f: EncryptedResourceFolderEntry) => {
      const key = resourceFolderKey(f.path);
      return removedFolderIds.has(f.id) || removedKeys.has(key) || prefixes.some((p) => key === p || key.startsWith(`${p}/`));
    };
    const colResources = parseColumn<EncryptedResourceEntry>(row?.encrypted_resources).filter(
      (r) => r && typeof r.id === 'string' && !removedIds.has(r.id),
    );
    const colFolders = parseColumn<EncryptedResourceFolderEntry>(row?.encrypted_resource_folders).filter(
      (f) => f && typeof f.id === 'string' && !folderGone(f),
    );
    const colById = new Map(colResources.map((r) => [r.id, r]));
    const resources = written.resources.map((r) => {
      const c = colById.get(r.id);
      return r.resShardNum === undefined && c?.resShardNum !== undefined ? { ...r, resShardNum: c.resShardNum } : r;
    });
    const listed = new Set(resources.map((r) => r.id));
    const onlyInColumn = colResources.filter((r) => !listed.has(r.id));
    const folders = [...written.resourceFolders];
    const listedFolders = new Set(folders.map((f) => f.id));
    const foldersOnlyInColumn = colFolders.filter((f) => !listedFolders.has(f.id));
    const view = { resources: [...resources, ...onlyInColumn], resourceFolders: [...folders, ...foldersOnlyInColumn] };
    try {
      await guardedDbCall('notes_db_update_encrypted_resources', notebookPath, {
        noteId,
        encryptedResources: JSON.stringify(view.resources),
        encryptedResourceFolders: JSON.stringify(view.resourceFolders),
      });
    } catch (err) {
      return { ok: false, phase: 'write' as const, error: errorText(err), keptColumnOnly: 0 };
    }
    const kept = onlyInColumn.length + foldersOnlyInColumn.length;
    if (kept > 0) void appendOpLog('RESOURCE_COLUMN_ONLY_KEPT', `count=${kept}`, { id: noteId, path: noteFolder });
    return { ok: true, view, keptColumnOnly: kept };
  });
}

// ---- Backup preview and restore

export type ListFileState = 'ok' | 'absent' | 'corrupt' | 'keyUnavailable' | 'io';

export interface BackupPreview {
  list: ListFileState;
  backup: ListFileState;
  /** Resources in the `.bak`, when it could be read. */
  backupCount: number | null;
  /** The texts the states were judged from, to tell a change before the restore. */
  listRaw: string | null;
  backupRaw: string | null;
}

async function fileState(
  path: string,
  notebookId: string,
): Promise<{
  state: ListFileState;
  raw: string | null;
  count: number | null;
  lists?: { resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[] };
}> {
  const read = await readText(path);
  if (read.state === 'absent') return { state: 'absent', raw: null, count: null };
  if (read.state === 'failed') return { state: read.reason === 'corrupt' ? 'corrupt' : 'io', raw: null, count: null };
  const d = await decodeList(read.text, notebookId);
  if (d.ok) return { state: 'ok', raw: read.text, count: d.lists.resources.length, lists: d.lists };
  return { state: d.reason === 'key_unavailable' ? 'keyUnavailable' : 'corrupt', raw: read.text, count: null };
}

export async function previewEncryptedResourcesBackup(noteFolder: string, ext: string, notebookId: string): Promise<BackupPreview> {
  const path = listFilePath(noteFolder, ext);
  const list = await fileState(path, notebookId);
  const backup = await fileState(`${path}.bak`, notebookId);
  return { list: list.state, backup: backup.state, backupCount: backup.count, listRaw: list.raw, backupRaw: backup.raw };
}

export type BackupRestoreBlock = 'not_needed' | 'unreadable' | 'no_backup';

/** Why a restore from the `.bak` cannot or need not run, or null when it can. */
export function backupRestoreBlockReason(p: Pick<BackupPreview, 'list' | 'backup'>): BackupRestoreBlock | null {
  if (p.list === 'ok') return 'not_needed';
  if (p.list !== 'corrupt' && p.list !== 'absent') return 'unreadable';
  if (p.backup === 'absent') return 'no_backup';
  if (p.backup !== 'ok') return 'unreadable';
  return null;
}

export type BackupRestoreOutcome =
  | { status: 'restored'; resources: EncryptedResourceEntry[]; resourceFolders: EncryptedResourceFolderEntry[]; dbUpdated: boolean }
  | { status: 'changed' | BackupRestoreBlock | 'quarantine_failed' | 'write_failed' | 'verify_failed' };

/** Puts the `.bak` back as the list, when the list is unreadable and nothing changed since the preview. */
export function restoreEncryptedResourcesFromBackup(
  noteFolder: string,
  ext: string,
  notebookId: string,
  preview: BackupPreview,
  mirror?: { notebookPath: string; noteId: string },
): Promise<BackupRestoreOutcome> {
  return runUnderListLock(noteFolder, async (): Promise<BackupRestoreOutcome> => {
    const now = await previewEncryptedResourcesBackup(noteFolder, ext, notebookId);
    const same =
      now.list === preview.list && now.backup === preview.backup && now.listRaw === preview.listRaw && now.backupRaw === preview.backupRaw;
    if (!same) return { status: 'changed' };
    const block = backupRestoreBlockReason(now);
    if (block) return { status: block };
    const path = listFilePath(noteFolder, ext);
    try {
      await makeQuarantineCopies(noteFolder, ext);
    } catch (err) {
      void appendOpLog('RESOURCES_BAK_RESTORE_QUARANTINE_FAIL', errorText(err), { path: noteFolder });
      return { status: 'quarantine_failed' };
    }
    try {
      await fs.writeTextFile(path, now.backupRaw!);
    } catch (err) {
      void appendOpLog('RESOURCES_BAK_RESTORE_WRITE_FAIL', errorText(err), { path: noteFolder });
      return { status: 'write_failed' };
    }
    const back = await _readEncryptedResourcesForMerge(noteFolder, ext, notebookId);
    if (!back.ok || back.source !== 'dat') {
      void appendOpLog('RESOURCES_BAK_RESTORE_VERIFY_FAIL', `reason=${back.reason ?? back.source}`, { path: noteFolder });
      return { status: 'verify_failed' };
    }
    rememberOwnSignature(noteFolder, await listSignature(noteFolder, ext));
    await writeResguardJournal(
      noteFolder,
      ext,
      notebookId,
      back.resources.map((r) => r.id),
    );
    void appendOpLog('RESOURCES_BAK_RESTORED', `count=${back.resources.length}`, { path: noteFolder });
    let dbUpdated = false;
    let lists = { resources: back.resources, resourceFolders: back.resourceFolders };
    if (mirror) {
      const m = await updateEncryptedResourcesMirror(mirror.notebookPath, mirror.noteId, noteFolder, lists);
      dbUpdated = m.ok;
      if (m.view) lists = m.view;
    }
    return { status: 'restored', ...lists, dbUpdated };
  });
}

/** Forgets this window's bookkeeping (tests, and a window whose vault changed). */
export function resetResourceListState(): void {
  snapshots.clear();
  handledMissing.clear();
  quarantinedMissing.clear();
  deletedInWindow.clear();
  externalSignature.clear();
  ownSignatures.clear();
}
