// Notebook folders that lost their settings file. Sync clients sometimes delete or damage a
// `.notebookinfo` while the notebook's data stays, and a folder without one is not listed.
// After every load and refresh the vault is looked through: a folder whose backup or
// conflict copy can serve as the settings file is offered for restoring, a folder holding
// only data is reported. Remnants of notebooks that still exist, or sit in the trash, are
// recognised by their identity and left out. Nothing here ever throws: a folder that cannot
// be read is "undetermined", and what the store knew about it stays.

import type { StoreApi } from 'zustand/vanilla';
import { joinPath, withConcurrency } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import { fs, type DirEntry } from '../client/shell';
import type { AppState, StrayNotebookFolder } from '../state/store';
import { sha256Hex } from '../storage/conversionGate';
import {
  WRAP_FIELDS,
  NOTEBOOKINFO_CONFLICT_COPY_MAX,
  groupKeyWrapCandidates,
  isNotebookInfoConflictCopyName,
  readNotebookInfoCopy,
  selectNewestKeyWrapCandidate,
  type NotebookInfoCopyRead,
} from './keyWrap';
import { NOTEBOOKINFO, NOTEBOOKINFO_BAK, parseInfoObject, type NotebookInfo } from './notebookInfo';
import { readTextIfPresent } from './atomicText';
import { FOLDER_PROBE_CONCURRENCY, TRASH_FOLDER, type DiscoveredFolder } from './registry';

export const TRASH_ENTRIES_COMPARED = 200;

export interface FolderProbe {
  hasBody: boolean;
  hasBak: boolean;
  hasMigrating: boolean;
  hasConflictCopy: boolean;
  hasNotesDb: boolean;
  hasShard: boolean;
  shardUnknown: boolean;
}

export type SourceKind = 'bak' | 'conflict-copy';

export interface RestorableNotebook {
  id: string;
  path: string;
  sourceFile: string | null;
  sourceKind: SourceKind | null;
  sourceHash: string | null;
  sourceModifiedAt: number | null;
  encrypted: boolean;
  displayName: string | null;
  displayEmoji: string | null;
  noteCount: number | null;
  blockedReason: 'ambiguous' | null;
  identityMatch: 'no-match' | 'unknown';
}

/** One readable source of a restore: a backup or conflict copy that parses as an object. */
export interface RestoreSource {
  name: string;
  path: string;
  kind: SourceKind;
  text: string;
  info: NotebookInfo;
  modifiedAt: number | null;
}

/** A folder's restore candidate: the entry, the chosen source's text and the identity of what it describes. */
export interface RestoreCandidate {
  entry: Omit<RestorableNotebook, 'identityMatch'>;
  text: string | null;
  info: NotebookInfo;
}

const lower = (s: string) => s.toLowerCase();
const MARKERS = new Set(['.migrating', '._migration_temp']);
const DB_EXCLUDED_PARTS = ['.conflict-local-', '.corrupt-', '.cloud.'];

/** Whether a file name is a notebook database (or a copy of one a sync client made). */
export function isNotebookDbName(name: string): boolean {
  const n = lower(name);
  if (n === 'notes.db') return true;
  return n.endsWith('.db') && n !== 'thumbs.db' && !DB_EXCLUDED_PARTS.some((p) => n.includes(p));
}

/** What a folder's own listing tells; the shard folders are listed one level down. Null when the folder cannot be listed. */
export async function probeFolder(folderPath: string): Promise<FolderProbe | null> {
  let entries: DirEntry[];
  try {
    entries = await fs.readDir(folderPath);
  } catch {
    return null;
  }
  const probe: FolderProbe = {
    hasBody: false,
    hasBak: false,
    hasMigrating: false,
    hasConflictCopy: false,
    hasNotesDb: false,
    hasShard: false,
    shardUnknown: false,
  };
  let shardFailed = false;
  for (const e of entries) {
    const n = lower(e.name);
    if (MARKERS.has(n)) probe.hasMigrating = true;
    if (e.isDirectory) {
      if (!n.startsWith('shard_') || probe.hasShard) continue;
      try {
        if ((await fs.readDir(joinPath(folderPath, e.name))).some((c) => c.isDirectory)) probe.hasShard = true;
      } catch {
        shardFailed = true;
      }
      continue;
    }
    if (n === NOTEBOOKINFO) probe.hasBody = true;
    else if (n === NOTEBOOKINFO_BAK) probe.hasBak = true;
    else if (isNotebookInfoConflictCopyName(e.name)) probe.hasConflictCopy = true;
    else if (isNotebookDbName(e.name)) probe.hasNotesDb = true;
  }
  probe.shardUnknown = !probe.hasShard && shardFailed;
  return probe;
}

const skipped = (reason: 'too_large' | 'bad_json' | 'bad_shape', name: string) =>
  appendOpLog('N1_RESTORE_SOURCE_SKIPPED', `reason=${reason} file=${name}`).catch(() => undefined);
const byNameDescending = (a: string, b: string) => (a < b ? 1 : a > b ? -1 : 0);

export interface CollectedSources {
  sources: RestoreSource[];
  /** More conflict copies than are looked at: no source can be chosen. */
  tooMany: boolean;
}

/**
 * The backup and the conflict copies, by name descending (at most 16 copies), each read and
 * parsed; oversized or unparsable ones are skipped. "undetermined" when a listing or a read
 * failed.
 */
export async function collectRestoreSources(folderPath: string): Promise<CollectedSources | 'undetermined'> {
  let names: string[];
  try {
    names = (await fs.readDir(folderPath)).filter((e) => !e.isDirectory).map((e) => e.name);
  } catch {
    return 'undetermined';
  }
  const copies = names.filter(isNotebookInfoConflictCopyName).sort(byNameDescending);
  const bak = names.find((n) => lower(n) === NOTEBOOKINFO_BAK);
  const picked = [...copies.slice(0, NOTEBOOKINFO_CONFLICT_COPY_MAX), ...(bak ? [bak] : [])].sort(byNameDescending);
  const sources: RestoreSource[] = [];
  for (const name of picked) {
    const path = joinPath(folderPath, name);
    let read: NotebookInfoCopyRead;
    try {
      read = await readNotebookInfoCopy(path);
    } catch {
      return 'undetermined';
    }
    if (read.kind === 'skipped') await skipped(read.reason, name);
    if (read.kind !== 'read') continue;
    sources.push({
      name,
      path,
      kind: lower(name) === NOTEBOOKINFO_BAK ? 'bak' : 'conflict-copy',
      text: read.text,
      info: read.info,
      modifiedAt: Number.isFinite(read.mtime) ? read.mtime : null,
    });
  }
  return { sources, tooMany: copies.length > NOTEBOOKINFO_CONFLICT_COPY_MAX };
}

const hasEncryption = (s: RestoreSource) =>
  s.info.encryption !== null && typeof s.info.encryption === 'object' && !Array.isArray(s.info.encryption);
const allSameText = (list: readonly RestoreSource[]) => list.every((s) => s.text === list[0]!.text);

/** Whether no other source holds a wrap newer than this one's, in either wrap field. */
function newestAgainstOthers(source: RestoreSource, all: readonly RestoreSource[]): boolean {
  const others = all.filter((s) => s !== source).map((s) => ({ file: s.path, info: s.info }));
  return WRAP_FIELDS.every((field) => {
    const groups = groupKeyWrapCandidates(source.info, others, field);
    return groups.length === 0 || selectNewestKeyWrapCandidate(source.info, groups, field).classes.every((c) => c === 'older');
  });
}

/** The source to restore from, or null when there is none or the choice is ambiguous. */
export function chooseRestoreSource(collected: CollectedSources): RestoreSource | null {
  const { sources } = collected;
  if (collected.tooMany || sources.length === 0) return null;
  if (sources.length === 1) return sources[0]!;
  const backupOr = (list: readonly RestoreSource[]) => list.find((s) => s.kind === 'bak') ?? list[0]!;
  const encrypted = sources.filter(hasEncryption);
  if (encrypted.length === 0) return allSameText(sources) ? backupOr(sources) : null;
  if (encrypted.length !== sources.length) return null;
  const newest = sources.filter((s) => newestAgainstOthers(s, sources));
  if (newest.length === 0) return null;
  const bak = newest.find((s) => s.kind === 'bak');
  if (bak) return bak;
  return allSameText(newest) ? newest[0]! : null;
}

const nonEmptyText = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

/** The folder's restore candidate: null without readable sources, "undetermined" when they could not be read. */
export async function restoreCandidate(vaultPath: string, id: string): Promise<RestoreCandidate | null | 'undetermined'> {
  const path = joinPath(vaultPath, id);
  const collected = await collectRestoreSources(path);
  if (collected === 'undetermined') return 'undetermined';
  if (collected.sources.length === 0) return null;
  const chosen = chooseRestoreSource(collected);
  const described = chosen ?? collected.sources.find((s) => s.kind === 'bak') ?? collected.sources[0]!;
  const info = described.info;
  const encrypted = hasEncryption(described);
  const count = info.noteCount;
  return {
    entry: {
      id,
      path,
      sourceFile: chosen ? chosen.path : null,
      sourceKind: described.kind,
      sourceHash: chosen ? await sha256Hex(chosen.text) : null,
      sourceModifiedAt: described.modifiedAt,
      encrypted,
      displayName: nonEmptyText(encrypted ? info.mask_name : info.name),
      displayEmoji: nonEmptyText(encrypted ? info.mask_emoji : info.emoji),
      noteCount: typeof count === 'number' && Number.isSafeInteger(count) && count >= 0 ? count : null,
      blockedReason: chosen ? null : 'ambiguous',
    },
    text: chosen ? chosen.text : null,
    info,
  };
}

// ---- Identity

/** "enc:" and the salt's hash, else "pid:" and the persistent id, else none. */
export async function notebookFingerprint(info: NotebookInfo | null): Promise<string | null> {
  if (!info) return null;
  const enc = info.encryption;
  if (enc !== null && typeof enc === 'object' && !Array.isArray(enc)) {
    const salt = (enc as Record<string, unknown>).salt;
    if (typeof salt === 'string' && salt !== '') return `enc:${await sha256Hex(salt)}`;
  }
  const pid = nonEmptyText(info.persistentId);
  return pid === null ? null : `pid:${pid}`;
}

export type Sameness = 'same' | 'different' | 'unknown';

export function compareIdentities(a: { id: string; fingerprint: string | null }, b: { id: string; fingerprint: string | null }): Sameness {
  if (a.id !== '' && a.id === b.id) return 'same';
  if (a.fingerprint === null || b.fingerprint === null) return 'unknown';
  if (a.fingerprint === b.fingerprint) return 'same';
  return a.fingerprint.slice(0, 4) === b.fingerprint.slice(0, 4) ? 'different' : 'unknown';
}

/** The folder id inside a deleted-notebook name `nb_<folder>_<ms>`. */
export function trashEntryFolderId(name: string): string {
  const m = /^nb_(.+)_\d+$/.exec(name);
  return m ? m[1]! : name.slice(3);
}

/** The settings of a folder as its fingerprint is read: the body, else the backup. Read failures throw. */
async function fingerprintOfFolder(folderPath: string): Promise<string | null> {
  for (const name of [NOTEBOOKINFO, NOTEBOOKINFO_BAK]) {
    const info = parseInfoObject(await readTextIfPresent(joinPath(folderPath, name)));
    if (info) return notebookFingerprint(info);
  }
  return null;
}

interface Known {
  id: string;
  fingerprint: string | null;
}

/** The identities of the live notebooks and of the first trash entries; `complete` false when any could not be read. */
async function knownIdentities(vaultPath: string, live: readonly string[]): Promise<{ known: Known[]; complete: boolean }> {
  let complete = true;
  const known: Known[] = [];
  const read = async (id: string, folder: string) => {
    try {
      known.push({ id, fingerprint: await fingerprintOfFolder(folder) });
    } catch {
      complete = false;
    }
  };
  await withConcurrency(live, FOLDER_PROBE_CONCURRENCY, (id) => read('', joinPath(vaultPath, id)));
  const trash = joinPath(vaultPath, TRASH_FOLDER);
  let entries: DirEntry[] = [];
  try {
    if (await fs.exists(trash)) entries = await fs.readDir(trash);
  } catch {
    complete = false;
  }
  const deleted = entries
    .filter((e) => e.isDirectory && e.name.startsWith('nb_'))
    .map((e) => e.name)
    .sort()
    .slice(0, TRASH_ENTRIES_COMPARED);
  await withConcurrency(deleted, FOLDER_PROBE_CONCURRENCY, (name) => read(trashEntryFolderId(name), joinPath(trash, name)));
  return { known, complete };
}

/** Drops the candidates that are the same notebook as a live or trashed one; the rest say whether that is certain. */
export async function checkIdentities(
  vaultPath: string,
  live: readonly string[],
  candidates: readonly RestoreCandidate[],
): Promise<RestorableNotebook[]> {
  const { known, complete } = await knownIdentities(vaultPath, live);
  const kept: RestorableNotebook[] = [];
  let hidden = 0;
  for (const c of candidates) {
    const me = { id: c.entry.id, fingerprint: await notebookFingerprint(c.info) };
    const relations = known.map((k) => compareIdentities(me, k));
    if (relations.includes('same')) {
      hidden++;
      continue;
    }
    kept.push({ ...c.entry, identityMatch: !complete || relations.includes('unknown') ? 'unknown' : 'no-match' });
  }
  if (hidden > 0) await appendOpLog('N1_REMNANT_HIDDEN', `count=${hidden}`).catch(() => undefined);
  return kept;
}

// ---- The scan

export interface StrayScan {
  strays: StrayNotebookFolder[];
  restorable: RestorableNotebook[];
  undeterminedIds: string[];
  vaultUnreadable: boolean;
}

type FolderVerdict =
  | { kind: 'live' }
  | { kind: 'none' }
  | { kind: 'undetermined' }
  | { kind: 'stray' }
  | { kind: 'candidate'; candidate: RestoreCandidate };

async function examineFolder(vaultPath: string, name: string, known: boolean | null | undefined): Promise<FolderVerdict> {
  const path = joinPath(vaultPath, name);
  let hasInfo = known;
  if (hasInfo === undefined || hasInfo === null) {
    try {
      hasInfo = await fs.exists(joinPath(path, NOTEBOOKINFO));
    } catch {
      return { kind: 'undetermined' };
    }
  }
  if (hasInfo) return { kind: 'live' };
  const probe = await probeFolder(path);
  if (!probe) return { kind: 'undetermined' };
  const saved = probe.hasBak || probe.hasConflictCopy;
  let shard = probe.hasShard;
  if (probe.shardUnknown) {
    if (!(probe.hasNotesDb || saved)) return { kind: 'undetermined' };
    shard = true;
  }
  if (probe.hasBody || probe.hasMigrating || !(probe.hasNotesDb || shard || saved)) return { kind: 'none' };
  const data = probe.hasNotesDb || shard;
  if (saved) {
    const candidate = await restoreCandidate(vaultPath, name);
    if (candidate === 'undetermined') return { kind: 'undetermined' };
    if (candidate) return { kind: 'candidate', candidate };
  }
  return data ? { kind: 'stray' } : { kind: 'none' };
}

/**
 * Looks through the vault for folders without a settings file. `folders`: the last load's
 * existence results, used instead of a fresh check.
 */
export async function scanStrayNotebookFolders(vaultPath: string, folders: readonly DiscoveredFolder[] = []): Promise<StrayScan> {
  let names: string[];
  try {
    names = (await fs.readDir(vaultPath)).filter((e) => e.isDirectory && !e.name.startsWith('.')).map((e) => e.name);
  } catch {
    return { strays: [], restorable: [], undeterminedIds: [], vaultUnreadable: true };
  }
  const loaded = new Map(folders.map((f) => [f.name, f.hasInfo]));
  const verdicts = await withConcurrency(names, FOLDER_PROBE_CONCURRENCY, (name) => examineFolder(vaultPath, name, loaded.get(name)));
  const strays: StrayNotebookFolder[] = [];
  const candidates: RestoreCandidate[] = [];
  const undetermined = new Set<string>();
  const live: string[] = [];
  verdicts.forEach((v, i) => {
    const name = names[i]!;
    const verdict: FolderVerdict = v.status === 'fulfilled' ? v.value : { kind: 'undetermined' };
    if (verdict.kind === 'live') live.push(name);
    else if (verdict.kind === 'undetermined') undetermined.add(name);
    else if (verdict.kind === 'stray') strays.push({ id: name, path: joinPath(vaultPath, name) });
    else if (verdict.kind === 'candidate') candidates.push(verdict.candidate);
  });
  let restorable: RestorableNotebook[] = [];
  try {
    restorable = await checkIdentities(vaultPath, live, candidates);
  } catch {
    for (const c of candidates) undetermined.add(c.entry.id);
  }
  const byId = <T extends { id: string }>(a: T, b: T) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  return {
    strays: strays.sort(byId),
    restorable: restorable.sort(byId),
    undeterminedIds: [...undetermined].sort(),
    vaultUnreadable: false,
  };
}

// ---- Into the store

export const restorableSignature = (entries: readonly { id: string }[]) =>
  entries
    .map((e) => e.id)
    .sort()
    .join(',');

/**
 * The store's lists after a scan, or null when nothing changes: an unreadable vault keeps the
 * old lists, and so do the folders the scan could not decide about.
 */
export function mergeStrayScan(
  state: Pick<AppState, 'strayNotebookFolders' | 'restorableFromBak' | 'restorableFromBakSig'>,
  scan: StrayScan,
): Partial<AppState> | null {
  if (scan.vaultUnreadable) return null;
  const undetermined = new Set(scan.undeterminedIds);
  const keep = <T extends { id: string }>(fresh: readonly T[], old: readonly T[]) => {
    const ids = new Set(fresh.map((e) => e.id));
    return [...fresh, ...old.filter((e) => undetermined.has(e.id) && !ids.has(e.id))].sort((a, b) =>
      a.id < b.id ? -1 : a.id > b.id ? 1 : 0,
    );
  };
  const strays = keep(scan.strays, state.strayNotebookFolders);
  const restorable = keep(scan.restorable, state.restorableFromBak as RestorableNotebook[]);
  const patch: Partial<AppState> = {};
  if (JSON.stringify(strays) !== JSON.stringify(state.strayNotebookFolders)) patch.strayNotebookFolders = strays;
  if (JSON.stringify(restorable) !== JSON.stringify(state.restorableFromBak)) patch.restorableFromBak = restorable;
  const sig = restorableSignature(restorable);
  if (sig !== state.restorableFromBakSig) {
    patch.restorableFromBakSig = sig;
    patch.restorableFromBakCount = restorable.length;
  }
  return Object.keys(patch).length > 0 ? patch : null;
}

/** The scan after a load or refresh, merged into the store while it still shows that vault. */
export async function scanStrayNotebooks(
  vaultPath: string,
  folders: readonly DiscoveredFolder[],
  store: StoreApi<AppState>,
): Promise<void> {
  const scan = await scanStrayNotebookFolders(vaultPath, folders);
  if (store.getState().vaultPath !== vaultPath) return;
  const patch = mergeStrayScan(store.getState(), scan);
  if (patch) store.setState(patch);
}
