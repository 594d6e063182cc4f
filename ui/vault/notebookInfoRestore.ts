// Putting a notebook's settings file back: a lost one from its backup or conflict copy (the
// text written unchanged as a new file), and a damaged one replaced by its backup after the
// damaged bytes were set aside. Both run in the folder's settings queue and check again, in
// there, everything the offer was made on; a folder that moved on meanwhile is left alone.
// The copies of damaged files and left-over temporary files are purged on every load.

import { markPathDropboxIgnored, notebookInfoCreateNew } from '../client/commands';
import { joinPath } from '../client/helpers';
import { appendOpLog } from '../client/oplog';
import { isNotebookPreserveHeld } from '../client/sessions';
import { fs } from '../client/shell';
import type { FramePorts } from '../window/framePorts';
import { getTranslator } from '../i18n/translator';
import type { AppStore } from '../state/store';
import { thisWindow } from '../window/windowKind';
import { sha256Hex } from '../storage/conversionGate';
import { renameWithRetry } from './atomicText';
import { setKeyChangePorts } from './keyChanges';
import type { VaultLoadPorts } from './loadPorts';
import { NOTEBOOKINFO, withNotebookInfoLockForManualRestore } from './notebookInfo';
import { notebookFolderInVault } from './registry';
import {
  chooseRestoreSource,
  collectRestoreSources,
  probeFolder,
  restoreCandidate,
  scanStrayNotebooks,
  type RestorableNotebook,
  type SourceKind,
} from './strayNotebooks';

export const CORRUPT_COPY_PREFIX = `${NOTEBOOKINFO}.corrupt-`;
export const TEMP_PREFIX = `${NOTEBOOKINFO}.n1tmp-`;
export const CORRUPT_NAME_TRIES = 10;
export const TEMP_KEEP_MS = 24 * 60 * 60 * 1000;
export const CORRUPT_KEEP_MS = 30 * 24 * 60 * 60 * 1000;

const isMain = () => thisWindow().kind === 'main';
const sameBytes = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((v, i) => v === b[i]);

export type BodyState =
  | { state: 'absent' }
  | { state: 'unverified' }
  | { state: 'corrupt'; bytes: Uint8Array }
  | { state: 'readable'; bytes: Uint8Array };

/** What a folder's `.notebookinfo` is now: missing, unreadable, damaged (not UTF-8, not a JSON object) or readable. */
export async function readNotebookInfoBodyState(folderPath: string): Promise<BodyState> {
  const path = joinPath(folderPath, NOTEBOOKINFO);
  let bytes: Uint8Array;
  try {
    if (!(await fs.exists(path))) return { state: 'absent' };
    bytes = await fs.readFile(path);
  } catch {
    return { state: 'unverified' };
  }
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    return { state: 'corrupt', bytes };
  }
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? { state: 'readable', bytes } : { state: 'corrupt', bytes };
}

// ---- A lost settings file

export type ManualRestoreResult = 'restored' | 'changed' | 'folder-missing' | 'invalid' | 'unverified' | 'not-main' | 'failed';

const CREATE_OUTCOMES: Record<string, ManualRestoreResult> = {
  created: 'restored',
  already_exists: 'changed',
  folder_missing: 'folder-missing',
  not_main: 'not-main',
  invalid_path: 'invalid',
};

/** Writes the entry's chosen source as the folder's new settings file, when the folder still is as scanned. */
export async function restoreRestorableNotebook(
  vaultPath: string,
  entry: Pick<RestorableNotebook, 'id' | 'sourceFile' | 'sourceHash' | 'sourceKind'>,
): Promise<ManualRestoreResult> {
  if (!isMain()) return 'not-main';
  const folder = joinPath(vaultPath, entry.id);
  if (!entry.sourceFile || !entry.sourceHash || notebookFolderInVault(vaultPath, folder) !== entry.id) return 'invalid';
  let result: ManualRestoreResult;
  try {
    result = await withNotebookInfoLockForManualRestore(folder, async (): Promise<ManualRestoreResult> => {
      try {
        if (await fs.exists(joinPath(folder, NOTEBOOKINFO))) return 'changed';
      } catch {
        return 'unverified';
      }
      const probe = await probeFolder(folder);
      if (!probe) return 'unverified';
      if (probe.hasBody || probe.hasMigrating || !(probe.hasBak || probe.hasConflictCopy)) return 'changed';
      const candidate = await restoreCandidate(vaultPath, entry.id);
      if (candidate === 'undetermined') return 'unverified';
      if (
        !candidate ||
        candidate.text === null ||
        candidate.entry.sourceFile !== entry.sourceFile ||
        candidate.entry.sourceHash !== entry.sourceHash
      )
        return 'changed';
      const outcome = await notebookInfoCreateNew({ vaultPath, folderName: entry.id, text: candidate.text });
      return CREATE_OUTCOMES[outcome] ?? 'failed';
    });
  } catch {
    result = 'failed';
  }
  await appendOpLog('N1_MANUAL_RESTORE', `result=${result} source=${entry.sourceKind ?? 'none'}`).catch(() => undefined);
  return result;
}

/** The panel's message of a manual restore's result. */
export function manualRestoreMessageKey(result: ManualRestoreResult) {
  switch (result) {
    case 'restored':
      return 'restorableNotebooks.result_restored' as const;
    case 'changed':
    case 'folder-missing':
    case 'invalid':
      return 'restorableNotebooks.result_changed' as const;
    case 'unverified':
      return 'restorableNotebooks.result_unverified' as const;
    case 'not-main':
      return 'restorableNotebooks.result_not_main' as const;
    default:
      return 'restorableNotebooks.result_failed' as const;
  }
}

export const MANUAL_RESTORE_REFRESHES: ReadonlySet<ManualRestoreResult> = new Set(['restored', 'changed', 'folder-missing', 'invalid']);

// ---- A damaged settings file

export interface CorruptRestoreOffer {
  folderPath: string;
  sourceFile: string;
  sourceKind: SourceKind;
  sourceHash: string;
  sourceModifiedAt: number | null;
}

export type CorruptRestoreResult =
  | 'restored'
  | 'restored-unconfirmed'
  | 'changed'
  | 'unverified'
  | 'backup-failed'
  | 'held'
  | 'not-main'
  | 'invalid'
  | 'failed';

/** The offer for a damaged body, when its backup can replace it; null when there is nothing to offer. */
export async function corruptNotebookInfoOffer(folderPath: string): Promise<CorruptRestoreOffer | null> {
  if ((await readNotebookInfoBodyState(folderPath)).state !== 'corrupt') return null;
  const probe = await probeFolder(folderPath);
  if (!probe || !probe.hasBak || probe.hasMigrating) return null;
  const collected = await collectRestoreSources(folderPath);
  if (collected === 'undetermined' || !collected.sources.some((s) => s.kind === 'bak')) return null;
  const chosen = chooseRestoreSource(collected);
  if (!chosen) return null;
  return {
    folderPath,
    sourceFile: chosen.path,
    sourceKind: chosen.kind,
    sourceHash: await sha256Hex(chosen.text),
    sourceModifiedAt: chosen.modifiedAt,
  };
}

/** Offers the backup in place of a damaged settings file through the error banner; true when an offer was made. */
export async function offerCorruptNotebookInfoRestore(store: AppStore, notebookId: string): Promise<boolean> {
  if (!isMain()) return false;
  const nb = store.getState().notebooks.find((n) => n.id === notebookId);
  if (!nb) return false;
  const offer = await corruptNotebookInfoOffer(nb.path).catch(() => null);
  if (!offer) return false;
  const error = getTranslator(store.getState().appLanguage)('notebookInfoCorrupt.save_failed');
  store.setState({ error, errorAction: { kind: 'restoreCorruptNotebookInfo', forError: error, notebookId, offer } });
  return true;
}

export type BackupOutcome = { kind: 'copied'; path: string } | { kind: 'changed' } | { kind: 'backup-failed' };

/** Copies the damaged body aside under the first free `.notebookinfo.corrupt-<now + i>`, checked byte for byte against `expected`. */
export async function backupCorruptNotebookInfoBody(folderPath: string, expected: Uint8Array, now: number): Promise<BackupOutcome> {
  let target: string | null = null;
  for (let i = 0; i < CORRUPT_NAME_TRIES && target === null; i++) {
    const candidate = joinPath(folderPath, `${CORRUPT_COPY_PREFIX}${now + i}`);
    try {
      if (!(await fs.exists(candidate))) target = candidate;
    } catch {
      return { kind: 'backup-failed' };
    }
  }
  if (target === null) return { kind: 'backup-failed' };
  try {
    await fs.copyFile(joinPath(folderPath, NOTEBOOKINFO), target);
    if (!sameBytes(await fs.readFile(target), expected)) return { kind: 'changed' };
  } catch {
    return { kind: 'backup-failed' };
  }
  await markPathDropboxIgnored({ path: target }).catch(() => undefined);
  return { kind: 'copied', path: target };
}

const randomHex = (bytes: number) =>
  [...crypto.getRandomValues(new Uint8Array(bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');

/** Replaces the damaged body (still `expected`) with `text` through a temporary file; to be called inside the folder's queue. */
export async function replaceCorruptNotebookInfoBodyUnlocked(
  folderPath: string,
  expected: Uint8Array,
  text: string,
  now: number,
): Promise<CorruptRestoreResult> {
  const body = joinPath(folderPath, NOTEBOOKINFO);
  let current: Uint8Array;
  try {
    current = await fs.readFile(body);
  } catch {
    return 'unverified';
  }
  if (!sameBytes(current, expected)) return 'changed';
  const tmp = joinPath(folderPath, `${TEMP_PREFIX}${now}-${randomHex(8)}.tmp`);
  try {
    await fs.writeTextFile(tmp, text);
    await renameWithRetry(tmp, body);
  } catch {
    await fs.remove(tmp).catch(() => undefined);
    return 'failed';
  }
  try {
    return (await fs.readTextFile(body)) === text ? 'restored' : 'restored-unconfirmed';
  } catch {
    return 'restored-unconfirmed';
  }
}

function isOffer(v: unknown): v is CorruptRestoreOffer {
  const o = v as Partial<CorruptRestoreOffer> | null;
  return (
    o !== null &&
    typeof o === 'object' &&
    typeof o.folderPath === 'string' &&
    o.folderPath !== '' &&
    typeof o.sourceFile === 'string' &&
    o.sourceFile !== '' &&
    typeof o.sourceHash === 'string' &&
    o.sourceHash !== ''
  );
}

/** Replaces a damaged settings file by the offered source, when everything is still as offered. */
export async function restoreCorruptNotebookInfo(
  offer: unknown,
  options: { isHeld?: () => boolean; now?: () => number } = {},
): Promise<CorruptRestoreResult> {
  if (!isMain()) return 'not-main';
  if (!isOffer(offer)) return 'invalid';
  const held = () => options.isHeld?.() === true;
  const now = options.now ?? (() => Date.now());
  let result: CorruptRestoreResult;
  try {
    result = await withNotebookInfoLockForManualRestore(offer.folderPath, async (): Promise<CorruptRestoreResult> => {
      if (held()) return 'held';
      const body = await readNotebookInfoBodyState(offer.folderPath);
      if (body.state === 'unverified') return 'unverified';
      if (body.state !== 'corrupt') return 'changed';
      const probe = await probeFolder(offer.folderPath);
      if (!probe) return 'unverified';
      if (probe.hasMigrating || !probe.hasBak) return 'changed';
      const collected = await collectRestoreSources(offer.folderPath);
      if (collected === 'undetermined') return 'unverified';
      const chosen = chooseRestoreSource(collected);
      if (!chosen || chosen.path !== offer.sourceFile) return 'changed';
      let hash: string;
      try {
        hash = await sha256Hex(chosen.text);
      } catch {
        return 'unverified';
      }
      if (hash !== offer.sourceHash) return 'changed';
      const backup = await backupCorruptNotebookInfoBody(offer.folderPath, body.bytes, now());
      if (backup.kind !== 'copied') return backup.kind;
      if (held()) return 'held';
      return replaceCorruptNotebookInfoBodyUnlocked(offer.folderPath, body.bytes, chosen.text, now());
    });
  } catch {
    result = 'failed';
  }
  await appendOpLog('N2_MANUAL_RESTORE', `result=${result} source=${offer.sourceKind ?? 'none'}`).catch(() => undefined);
  return result;
}

// ---- The purge

const TEMP_NAME = /^\.notebookinfo\.n1tmp-(\d+)-[a-z0-9]+\.tmp$/i;
const CORRUPT_NAME = /^\.notebookinfo\.corrupt-(\d+)$/i;

/**
 * Which of a folder's files go: temporary files older than a day; of the damaged copies the
 * newest stays, the second and third go after 30 days, later ones always, and none while
 * the body is not readable. Names stamped in the future are left alone.
 */
export function planNotebookInfoPurge(names: readonly string[], now: number, bodyReadable: boolean): string[] {
  const doomed: string[] = [];
  const corrupt: { name: string; at: number }[] = [];
  for (const name of names) {
    const tmp = TEMP_NAME.exec(name);
    if (tmp) {
      const at = Number(tmp[1]);
      if (at <= now && now - at > TEMP_KEEP_MS) doomed.push(name);
      continue;
    }
    const copy = CORRUPT_NAME.exec(name);
    if (copy && Number(copy[1]) <= now) corrupt.push({ name, at: Number(copy[1]) });
  }
  if (!bodyReadable) return doomed;
  corrupt.sort((a, b) => b.at - a.at || (a.name < b.name ? 1 : a.name > b.name ? -1 : 0));
  corrupt.forEach((c, i) => {
    if (i >= 3 || (i > 0 && now - c.at > CORRUPT_KEEP_MS)) doomed.push(c.name);
  });
  return doomed;
}

/** The purge of every notebook folder of the vault; failures are passed over. */
export async function purgeExpiredNotebookInfoCorrupt(vaultPath: string, now: number = Date.now()): Promise<void> {
  const folders = (await fs.readDir(vaultPath)).filter((e) => e.isDirectory && !e.name.startsWith('.'));
  for (const f of folders) {
    const folder = joinPath(vaultPath, f.name);
    const names = await fs
      .readDir(folder)
      .then((entries) => entries.filter((e) => !e.isDirectory).map((e) => e.name))
      .catch(() => [] as string[]);
    if (!names.some((n) => TEMP_NAME.test(n) || CORRUPT_NAME.test(n))) continue;
    const readable = names.some((n) => CORRUPT_NAME.test(n)) && (await readNotebookInfoBodyState(folder)).state === 'readable';
    for (const name of planNotebookInfoPurge(names, now, readable)) await fs.remove(joinPath(folder, name)).catch(() => undefined);
  }
}

// ---- The main window's wiring

/** The vault load's scan, purge and offer (main window). */
export const notebookInfoRestoreVaultPorts = (
  store: AppStore,
): Pick<VaultLoadPorts, 'scanStrayNotebooks' | 'purgeExpiredNotebookInfoCorrupt' | 'offerCorruptNotebookInfoRestore'> => ({
  scanStrayNotebooks,
  purgeExpiredNotebookInfoCorrupt: (vaultPath) => purgeExpiredNotebookInfoCorrupt(vaultPath),
  offerCorruptNotebookInfoRestore: (notebookId) => offerCorruptNotebookInfoRestore(store, notebookId),
});

/** Plugs the offer into the key changes (main window). */
export function wireNotebookInfoRestore(store: AppStore): void {
  setKeyChangePorts({ offerCorruptNotebookInfoRestore: (notebookId) => offerCorruptNotebookInfoRestore(store, notebookId) });
}

/** The error banner's restore of a damaged settings file. */
export const notebookInfoRestoreFramePorts: Pick<FramePorts, 'applyNotebookInfoRestore'> = {
  applyNotebookInfoRestore: (action) => {
    const offer = action.offer as Partial<CorruptRestoreOffer> | undefined;
    const folder = typeof offer?.folderPath === 'string' ? offer.folderPath : '';
    return restoreCorruptNotebookInfo(offer, { isHeld: () => folder !== '' && isNotebookPreserveHeld(folder) });
  },
};
