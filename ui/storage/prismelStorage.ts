// The saved searches of a notebook: one hidden file in the notebook folder, plain indented
// JSON or, for an encrypted notebook, the sealed form of the same JSON. Reading repairs what
// it can; a damaged file is set aside beside itself before a write starts again from empty,
// and a file that grew too long is set aside before it is cut to the newest entries.

import { decryptNoteData, encryptNoteData } from '../client/commandWrappers';
import { generateNanoId, generateShortId, joinPath } from '../client/helpers';
import { isEncryptedBlob } from '../client/mirrorDocs';
import { fs } from '../client/shell';
import { atomicWriteText, prettyJson, readTextIfPresent } from '../vault/atomicText';
import type { PrismelLayer, PrismelQuery, PrismelResultItem } from './prismelEngine';

export const PLAIN_RESULTS_FILE = '.kq_prismel_results.json';
export const SEALED_RESULTS_FILE = '.kq_prismel_results';
export const RESULTS_VERSION = 1;
/** Above this many entries the file is set aside and cut to `KEPT_AFTER_OVERFLOW`. */
export const MAX_ENTRIES = 30;
export const KEPT_AFTER_OVERFLOW = 20;
/** Set-aside copies kept per kind. */
export const KEPT_COPIES = 3;

export interface PrismelEntry {
  id: string;
  name: string;
  query: PrismelQuery;
  /** Empty when the entry holds the conditions only; absent when the file had none. */
  results?: PrismelResultItem[];
  savedAt: string;
  resultCount: number;
}

export type ReadErrorKind = 'decrypt' | 'parse';

export class PrismelResultsReadError extends Error {
  constructor(
    readonly kind: ReadErrorKind,
    message: string,
  ) {
    super(message);
    this.name = 'PrismelResultsReadError';
  }
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export const resultsFileName = (isEncrypted: boolean) => (isEncrypted ? SEALED_RESULTS_FILE : PLAIN_RESULTS_FILE);
const resultsPath = (notebookPath: string, isEncrypted: boolean) => joinPath(notebookPath, resultsFileName(isEncrypted));

const LAYER_TYPES = new Set(['folder', 'image', 'file', 'all']);
const SORTS = new Set(['asc', 'random', 'custom']);

function layerOf(raw: unknown, i: number): PrismelLayer | null {
  if (!isObj(raw)) return null;
  const layer: PrismelLayer = {
    id: typeof raw.id === 'string' && raw.id !== '' ? raw.id : generateNanoId(21),
    type: i === 0 ? 'folder' : LAYER_TYPES.has(raw.type as string) ? (raw.type as PrismelLayer['type']) : 'folder',
    selected: strings(raw.selected),
    selectAll: raw.selectAll === true,
    sort: SORTS.has(raw.sort as string) ? (raw.sort as PrismelLayer['sort']) : 'asc',
  };
  if (typeof raw.keyword === 'string') layer.keyword = raw.keyword;
  if (Array.isArray(raw.customOrder)) layer.customOrder = strings(raw.customOrder);
  return layer;
}

const layerNumber = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) ? v : null);

function queryOf(raw: Obj, savedAt: string): PrismelQuery {
  const layers = (raw.layers as unknown[]).map(layerOf).filter((l): l is PrismelLayer => l !== null);
  return {
    id: typeof raw.id === 'string' ? raw.id : generateNanoId(21),
    target: 'resources',
    layers,
    pivotLayer: layerNumber(raw.pivotLayer),
    requireLeadLayer: layerNumber(raw.requireLeadLayer),
    finalLayerOnly: raw.finalLayerOnly === true,
    poseLayer: layerNumber(raw.poseLayer),
    createdAt: typeof raw.createdAt === 'string' ? raw.createdAt : savedAt,
    updatedAt: typeof raw.updatedAt === 'string' ? raw.updatedAt : savedAt,
  };
}

function resultOf(raw: unknown): PrismelResultItem | null {
  if (!isObj(raw) || typeof raw.name !== 'string' || typeof raw.path !== 'string') return null;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const item: PrismelResultItem = {
    name: raw.name,
    path: raw.path,
    mimeType: text(raw.mimeType),
    size: typeof raw.size === 'number' ? String(raw.size) : text(raw.size),
    folderPath: text(raw.folderPath),
    folderName: text(raw.folderName),
    folderDepth: num(raw.folderDepth),
    layerIndex: num(raw.layerIndex),
    notebookId: text(raw.notebookId),
  };
  if (typeof raw.relPath === 'string') item.relPath = raw.relPath;
  return item;
}

/** The entries of a parsed document, repaired; entries without an id, a name or a query with layers are dropped. */
export function entriesOf(doc: unknown): PrismelEntry[] {
  if (!isObj(doc) || !Array.isArray(doc.entries)) return [];
  const out: PrismelEntry[] = [];
  for (const raw of doc.entries) {
    if (!isObj(raw) || typeof raw.id !== 'string' || typeof raw.name !== 'string' || !isObj(raw.query) || !Array.isArray(raw.query.layers))
      continue;
    const savedAt = typeof raw.savedAt === 'string' ? raw.savedAt : new Date(0).toISOString();
    const list = Array.isArray(raw.results) ? raw.results : Array.isArray(raw.items) ? raw.items : null;
    const entry: PrismelEntry = {
      id: raw.id,
      name: raw.name,
      query: queryOf(raw.query, savedAt),
      savedAt,
      resultCount: typeof raw.resultCount === 'number' && Number.isFinite(raw.resultCount) ? raw.resultCount : 0,
    };
    if (list) {
      entry.results = list.map(resultOf).filter((r): r is PrismelResultItem => r !== null);
      entry.resultCount = entry.results.length;
    }
    out.push(entry);
  }
  return out;
}

/**
 * The parsed document of the file as it is, unknown fields and all; null when there is none.
 * A file that cannot be read, opened or parsed throws a `PrismelResultsReadError`.
 */
export async function readPrismelDocument(notebookPath: string, isEncrypted: boolean, notebookId: string | null): Promise<unknown> {
  const path = resultsPath(notebookPath, isEncrypted);
  const fail = (kind: ReadErrorKind, message: string) => new PrismelResultsReadError(kind, message);
  let text: string | null;
  try {
    text = await readTextIfPresent(path);
  } catch {
    throw fail('decrypt', isEncrypted ? 'Failed to read encrypted prismel results file' : 'Failed to read prismel results file');
  }
  if (text === null) return null;
  if (!isEncrypted) {
    try {
      return JSON.parse(text);
    } catch {
      throw fail('parse', 'Failed to parse prismel results');
    }
  }
  let blob: unknown;
  try {
    blob = JSON.parse(text);
  } catch {
    throw fail('parse', 'Failed to parse encrypted prismel results envelope');
  }
  if (!isEncryptedBlob(blob as never)) throw fail('parse', 'Failed to parse encrypted prismel results envelope');
  let plain: string;
  try {
    plain = await decryptNoteData(
      { nonce: (blob as { nonce: string }).nonce, ciphertext: (blob as { ciphertext: string }).ciphertext },
      notebookId!,
    );
  } catch {
    throw fail('decrypt', 'Failed to decrypt prismel results');
  }
  try {
    return JSON.parse(plain);
  } catch {
    throw fail('parse', 'Failed to parse decrypted prismel results');
  }
}

/** The saved searches, newest first; an encrypted notebook without its key has none. */
export async function readPrismelResults(
  notebookPath: string,
  isEncrypted: boolean,
  notebookId: string | null,
): Promise<{ entries: PrismelEntry[]; readError: PrismelResultsReadError | null }> {
  if (isEncrypted && !notebookId) return { entries: [], readError: null };
  try {
    return { entries: entriesOf(await readPrismelDocument(notebookPath, isEncrypted, notebookId)), readError: null };
  } catch (err) {
    if (err instanceof PrismelResultsReadError) return { entries: [], readError: err };
    throw err;
  }
}

/** Renames the file to `<name>.<kind>-<ms>` and keeps only the newest copies of that kind. */
async function setAside(notebookPath: string, isEncrypted: boolean, kind: 'corrupt' | 'overflow'): Promise<void> {
  const name = resultsFileName(isEncrypted);
  const now = Date.now();
  let target: string | null = null;
  for (let i = 0; i < 10 && target === null; i++) {
    const candidate = joinPath(notebookPath, `${name}.${kind}-${now + i}`);
    if (!(await fs.exists(candidate))) target = candidate;
  }
  if (target === null) throw new Error(`no free name for the ${kind} copy of ${name}`);
  await fs.rename(joinPath(notebookPath, name), target);
  const prefix = `${name}.${kind}-`;
  const copies = (await fs.readDir(notebookPath).catch(() => []))
    .filter((e) => e.isFile && e.name.startsWith(prefix) && /^\d+$/.test(e.name.slice(prefix.length)))
    .map((e) => ({ name: e.name, at: Number(e.name.slice(prefix.length)) }))
    .sort((a, b) => b.at - a.at);
  for (const old of copies.slice(KEPT_COPIES)) await fs.remove(joinPath(notebookPath, old.name)).catch(() => undefined);
}

/** The current entries for a change; a file that does not parse is set aside first ("recovered"). */
async function entriesForChange(
  notebookPath: string,
  isEncrypted: boolean,
  notebookId: string | null,
): Promise<{ entries: PrismelEntry[]; recovered: boolean }> {
  try {
    return { entries: entriesOf(await readPrismelDocument(notebookPath, isEncrypted, notebookId)), recovered: false };
  } catch (err) {
    if (!(err instanceof PrismelResultsReadError) || err.kind !== 'parse') throw err;
    await setAside(notebookPath, isEncrypted, 'corrupt');
    return { entries: [], recovered: true };
  }
}

/** Replaces the file with `doc`: indented JSON, or for an encrypted notebook the same sealed with its key. */
export async function writePrismelDocument(
  notebookPath: string,
  isEncrypted: boolean,
  notebookId: string | null,
  doc: unknown,
): Promise<void> {
  const text = prettyJson(doc);
  const path = resultsPath(notebookPath, isEncrypted);
  if (!isEncrypted) return atomicWriteText(path, text);
  const blob = await encryptNoteData(text, notebookId!);
  await atomicWriteText(path, JSON.stringify({ nonce: blob.nonce, ciphertext: blob.ciphertext }));
}

function writeEntries(
  notebookPath: string,
  isEncrypted: boolean,
  notebookId: string | null,
  entries: readonly PrismelEntry[],
): Promise<void> {
  const doc = {
    version: RESULTS_VERSION,
    entries: entries.map((e) => ({ ...e, resultCount: e.results ? e.results.length : e.resultCount })),
  };
  return writePrismelDocument(notebookPath, isEncrypted, notebookId, doc);
}

const lockedText = (what: string) => `${what}: encrypted notebook requires notebookId (locked?)`;

/** Saves a search first in the file; more than the limit sets the file aside and keeps the newest. */
export async function appendPrismelResult(
  notebookPath: string,
  isEncrypted: boolean,
  name: string,
  query: PrismelQuery,
  results: readonly PrismelResultItem[],
  notebookId: string | null,
): Promise<{ entry: PrismelEntry; recovered: boolean }> {
  if (isEncrypted && !notebookId) throw new Error(lockedText('appendPrismelResult'));
  const { entries, recovered } = await entriesForChange(notebookPath, isEncrypted, notebookId);
  const entry: PrismelEntry = {
    id: generateShortId(8),
    name,
    query,
    results: [...results],
    savedAt: new Date().toISOString(),
    resultCount: results.length,
  };
  let next = [entry, ...entries];
  if (next.length > MAX_ENTRIES) {
    await setAside(notebookPath, isEncrypted, 'overflow');
    next = next.slice(0, KEPT_AFTER_OVERFLOW);
  }
  await writeEntries(notebookPath, isEncrypted, notebookId, next);
  return { entry, recovered };
}

/** Removes one saved search. */
export async function deletePrismelResult(
  notebookPath: string,
  isEncrypted: boolean,
  entryId: string,
  notebookId: string | null,
): Promise<{ recovered: boolean }> {
  if (isEncrypted && !notebookId) throw new Error(lockedText('deletePrismelResult'));
  const { entries, recovered } = await entriesForChange(notebookPath, isEncrypted, notebookId);
  await writeEntries(
    notebookPath,
    isEncrypted,
    notebookId,
    entries.filter((e) => e.id !== entryId),
  );
  return { recovered };
}
