// History files of a note: `._history/<prefix><local stamp>.html|.enc` in the note folder.
// Automatic copies are rate-limited per note; forced ones (rescue, conflict escrow, restore)
// are not. Names have a one-second resolution, so a taken name moves on to the next second.

import { encryptNoteData, decryptNoteData } from '../client/commandWrappers';
import { historyWriteWithTime } from '../client/commands';
import {
  NotebookRootMissingError,
  NotebookRootUnverifiedError,
  ensureDirUnderRoot,
  relativePathUnderRoot,
  type RootFs,
} from '../client/errors';
import { joinPath } from '../client/helpers';
import { UNRECOVERABLE_MARKER, localStamp, parseHistoryName } from '../client/noteBody';
import type { EncryptedBlob } from '../client/records';
import { sessionNow } from '../client/sessions';
import { DEFAULT_SNAPSHOT_GENERATIONS, getCachedVaultPrefs } from '../client/vaultPrefs';
import { fs } from '../client/shell';

export const HISTORY_DIR = '._history';
export const AUTO_HISTORY_INTERVAL_MS = 600_000;
const NAME_ATTEMPTS = 10;

export type HistoryPrefix = '' | 'conflict_' | 'conflict_local_' | 'conflict_cloud_' | 'pre_conflict_local_' | 'pre_rollback_local_';

export class GraveVanishedError extends Error {
  constructor() {
    super('history_grave_vanished');
    this.name = 'GraveVanishedError';
  }
}

/**
 * How many history files to keep: null (no pruning) until the vault preferences have been
 * read, and for a value that is not a whole number of at least 1.
 */
export function snapshotGenerationsLimit(): number | null {
  const prefs = getCachedVaultPrefs();
  if (!prefs) return null;
  const v = prefs.snapshotGenerations === undefined ? DEFAULT_SNAPSHOT_GENERATIONS : prefs.snapshotGenerations;
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= 1 ? v : null;
}

/** The name with its prefix taken off, which orders names by time. */
export const historySortKey = (name: string) => name.replace(/^[a-z_]*(?=\d{8}T)/, '');

export interface HistoryEntry {
  name: string;
  path: string;
  prefix: string;
  stamp: number;
  encrypted: boolean;
}

/** The note's history files, newest first; names that do not parse are left out. */
export async function listHistory(noteFolder: string): Promise<HistoryEntry[]> {
  const dir = joinPath(noteFolder, HISTORY_DIR);
  let names: string[];
  try {
    names = (await fs.readDir(dir)).filter((e) => e.isFile).map((e) => e.name);
  } catch {
    return [];
  }
  const out: HistoryEntry[] = [];
  for (const name of names) {
    const h = parseHistoryName(name);
    if (h) out.push({ name, path: joinPath(dir, name), ...h });
  }
  return out.sort((a, b) => b.stamp - a.stamp || (historySortKey(b.name) < historySortKey(a.name) ? -1 : 1));
}

/** The body of one history file; `.enc` files need the notebook id. */
export async function readHistoryBody(path: string, notebookId: string | null): Promise<string> {
  const text = await fs.readTextFile(path);
  if (!path.endsWith('.enc')) return text;
  if (!notebookId) throw new Error('notebook_key_unresolved');
  return decryptNoteData(JSON.parse(text) as EncryptedBlob, notebookId);
}

const rootFs: RootFs = {
  exists: (p) => fs.exists(p),
  mkdir: async (p) => {
    await fs.mkdir(p);
  },
};

export interface HistoryNote {
  id: string;
  /** The note folder. */
  path: string;
  encrypted: boolean;
  notebookId: string | null;
}

export interface HistoryWriteOptions {
  notebookRoot: string | null;
  force?: boolean;
  filenamePrefix?: HistoryPrefix;
  dedupeByContent?: boolean;
  /** For a note folder in the vault trash: the vault path (then `notebookRoot` is null). */
  graveVaultPath?: string;
}

/** Per-window memory of the automatic history writes (never persisted). */
export class HistoryGate {
  private readonly last = new Map<string, number>();
  open(noteId: string, now: number): boolean {
    const t = this.last.get(noteId);
    return t === undefined || now - t >= AUTO_HISTORY_INTERVAL_MS;
  }
  mark(noteId: string, now: number): void {
    this.last.set(noteId, now);
  }
}

async function ensureHistoryDir(note: HistoryNote, options: HistoryWriteOptions): Promise<string> {
  if (options.graveVaultPath !== undefined) {
    if (options.notebookRoot !== null) throw new NotebookRootUnverifiedError(note.path, 'invalid-path');
    const trash = joinPath(options.graveVaultPath, '.trash');
    const rel = relativePathUnderRoot(trash, note.path);
    if (rel === null || rel === '' || rel.includes('/')) throw new NotebookRootUnverifiedError(note.path, 'not-under-root');
    await checkGrave(note.path);
    const dir = joinPath(note.path, HISTORY_DIR);
    try {
      await fs.mkdir(dir);
    } catch (err) {
      if (!(await fs.exists(dir).catch(() => false))) throw err;
    }
    return dir;
  }
  const root = options.notebookRoot;
  if (!root) throw new NotebookRootMissingError(root ?? '');
  const rel = relativePathUnderRoot(root, joinPath(note.path, HISTORY_DIR));
  if (rel === null || rel === '') throw new NotebookRootUnverifiedError(root, 'invalid-path');
  return ensureDirUnderRoot(rootFs, root, rel);
}

async function checkGrave(noteFolder: string): Promise<void> {
  let present: boolean;
  try {
    present = await fs.exists(joinPath(noteFolder, '._data', '.noteinfo'));
  } catch {
    throw new NotebookRootUnverifiedError(noteFolder, 'exists-failed');
  }
  if (!present) throw new NotebookRootMissingError(noteFolder);
}

/** The newest history body that carries exactly this prefix, or null. */
async function newestWithPrefix(note: HistoryNote, prefix: string): Promise<string | null> {
  const newest = (await listHistory(note.path)).find((h) => h.prefix === prefix && h.encrypted === note.encrypted);
  return newest ? readHistoryBody(newest.path, note.notebookId) : null;
}

/** Deletes the oldest history files above the kept number; errors are ignored. */
export async function pruneHistory(noteFolder: string): Promise<void> {
  const limit = snapshotGenerationsLimit();
  if (limit === null) return;
  try {
    const dir = joinPath(noteFolder, HISTORY_DIR);
    const names = (await fs.readDir(dir)).filter((e) => e.isFile && /\.(html|enc)$/.test(e.name)).map((e) => e.name);
    if (names.length <= limit) return;
    names.sort((a, b) => (historySortKey(a) < historySortKey(b) ? -1 : historySortKey(a) > historySortKey(b) ? 1 : 0));
    for (const name of names.slice(0, names.length - limit)) await fs.remove(joinPath(dir, name)).catch(() => undefined);
  } catch {
    // pruning is best effort
  }
}

/** The text of a history file for this note: the body, or its encrypted blob as JSON. */
export async function historyText(note: HistoryNote, body: string): Promise<string> {
  if (!note.encrypted) return body;
  return JSON.stringify(await encryptNoteData(body, note.notebookId!));
}

/**
 * Writes one history file under the names of `startMs` + 0..attempts-1 seconds. Returns the
 * path written, or null when every name was taken.
 */
export async function writeHistoryNamed(
  dir: string,
  prefix: string,
  ext: string,
  text: string,
  startMs: number,
  mtimeMs: number,
  attempts: number,
): Promise<string | null> {
  for (let i = 0; i < attempts; i++) {
    const path = joinPath(dir, `${prefix}${localStamp(startMs + i * 1000)}${ext}`);
    const created = await historyWriteWithTime({ path, text, mtimeMs });
    if (created === true) return path;
    if (created !== false) throw new Error('history_write_unexpected_result');
  }
  return null;
}

/**
 * Writes `body` as a history file of the note. Resolves to the written path, or null when
 * nothing had to be written (empty body, marker, gate closed, same body already kept).
 */
export async function writeHistory(
  gate: HistoryGate,
  note: HistoryNote,
  body: string | null | undefined,
  options: HistoryWriteOptions,
): Promise<string | null> {
  if (typeof body !== 'string' || body === '' || body === UNRECOVERABLE_MARKER) return null;
  if (note.encrypted && !note.notebookId) return null;
  const prefix = options.filenamePrefix ?? '';
  if (options.dedupeByContent && prefix !== '') {
    try {
      if ((await newestWithPrefix(note, prefix)) === body) return null;
    } catch {
      // a failed look-up only costs a duplicate
    }
  }
  const now = sessionNow();
  if (!options.force && !gate.open(note.id, now)) return null;
  const dir = await ensureHistoryDir(note, options);
  const text = await historyText(note, body);
  const path = await writeHistoryNamed(dir, prefix, note.encrypted ? '.enc' : '.html', text, now, now, NAME_ATTEMPTS);
  if (path === null) throw new Error('history_name_unavailable');
  if (options.graveVaultPath !== undefined) {
    try {
      await checkGrave(note.path);
    } catch {
      await fs.remove(path).catch(() => undefined);
      await fs.remove(dir).catch(() => undefined);
      throw new GraveVanishedError();
    }
  }
  if (!options.force) gate.mark(note.id, now);
  await pruneHistory(note.path);
  return path;
}
