// Choosing a note's body from the files of its folder, when the database cannot say: the
// body file, the content cache, then the newest history files. Used by the database rebuild
// and by the reconcile after a snapshot restore.

import { joinPath } from './helpers';
import { decryptNoteData } from './commandWrappers';
import type { EncryptedBlob } from './records';
import { fs } from './shell';

/** The body stored where a note's body was lost. */
export const UNRECOVERABLE_MARKER = '<!--quillmar:unrecoverable-->';

const EMPTY_BODY = /^(?:\s*<p>\s*(?:<br\s*\/?>)?\s*<\/p>)*\s*$/i;
export const isEmptyBody = (body: string) => EMPTY_BODY.test(body);
export const isMeaningfulBody = (body: string | null | undefined): body is string =>
  typeof body === 'string' && !isEmptyBody(body) && body !== UNRECOVERABLE_MARKER;

/** The front-matter fields (values read as JSON where they are JSON) and the body after them. */
export function parseNoteFile(text: string): { fields: Record<string, unknown>; body: string } {
  const m = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text);
  if (!m) return { fields: {}, body: text };
  const fields: Record<string, unknown> = {};
  for (const line of m[1].split(/\r?\n/)) {
    const colon = line.indexOf(':');
    if (colon <= 0) continue;
    const key = line.slice(0, colon).trim();
    const raw = line.slice(colon + 1).trim();
    try {
      fields[key] = JSON.parse(raw);
    } catch {
      fields[key] = raw;
    }
  }
  return { fields, body: text.slice(m[0].length) };
}

/** The plain note file that `parseNoteFile` reads: a front matter of JSON values, then the body. */
export function serializeNoteFile(fields: Record<string, unknown>, content: string): string {
  const lines = Object.entries(fields).map(([k, v]) => `${k}: ${JSON.stringify(v)}`);
  return `---\n${lines.join('\n')}\n---\n${content}`;
}

/** The local-time stamp of history and rescue file names: YYYYMMDDTHHMMSS. */
export function localStamp(ms: number): string {
  const d = new Date(ms);
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getFullYear(), 4)}${p(d.getMonth() + 1)}${p(d.getDate())}T${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

const HISTORY_PREFIXES = ['pre_rollback_local_', 'pre_conflict_local_', 'conflict_cloud_', 'conflict_local_', 'conflict_'] as const;
const ORDINARY_PREFIXES = new Set(['', 'conflict_cloud_', 'pre_rollback_local_']);

/** The prefix and local-time stamp of a history file name, or null when it is not one. */
export function parseHistoryName(name: string): { prefix: string; stamp: number; encrypted: boolean } | null {
  const m = /^([a-z_]*?)(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})(?:[^.]*)\.(html|enc)$/.exec(name);
  if (!m) return null;
  const prefix = m[1];
  if (prefix !== '' && !HISTORY_PREFIXES.includes(prefix as (typeof HISTORY_PREFIXES)[number])) return null;
  const [y, mo, d, h, mi, s] = m.slice(2, 8).map(Number);
  const stamp = new Date(y, mo - 1, d, h, mi, s).getTime();
  return Number.isNaN(stamp) ? null : { prefix, stamp, encrypted: m[8] === 'enc' };
}

export type BodySource = 'body' | 'cache' | 'history' | 'prefixed-backup';

export interface BodyCandidate {
  source: BodySource;
  path: string;
  mtimeMs: number | null;
  /** The body text, or null when the file holds none. Throws when it cannot be read. */
  load(): Promise<string | null>;
}

export interface BodyChoice {
  winner: { body: string; mtimeMs: number | null; source: BodySource } | null;
  diagnostics: string[];
  candidates: number;
  markerRejected: boolean;
  loadFailures: number;
}

/** Tries the candidates in the order given (tier order, newest first). */
export async function chooseBody(candidates: BodyCandidate[]): Promise<BodyChoice> {
  const choice: BodyChoice = { winner: null, diagnostics: [], candidates: candidates.length, markerRejected: false, loadFailures: 0 };
  let deferred: BodyChoice['winner'] = null;
  for (const c of candidates) {
    let body: string | null;
    try {
      body = await c.load();
    } catch (err) {
      choice.loadFailures++;
      choice.diagnostics.push(`${c.source}:${c.path}: ${String(err)}`);
      continue;
    }
    if (typeof body !== 'string') continue;
    if (body === UNRECOVERABLE_MARKER) {
      choice.markerRejected = true;
      choice.diagnostics.push(`${c.source}:${c.path}: unrecoverable marker`);
      continue;
    }
    if (isEmptyBody(body) && c.source !== 'cache') {
      deferred ??= { body, mtimeMs: c.mtimeMs, source: c.source };
      continue;
    }
    choice.winner = { body, mtimeMs: c.mtimeMs, source: c.source };
    return choice;
  }
  choice.winner = deferred;
  return choice;
}

export interface NoteFolderFiles {
  /** The fields of the body file's header (plain) or its JSON object (encrypted); empty when unread. */
  fields: Record<string, unknown>;
  candidates: BodyCandidate[];
}

const mtimeOf = async (path: string) => {
  try {
    return (await fs.stat(path)).mtime;
  } catch {
    return null;
  }
};

/**
 * The body candidates of one note folder. `ext` is the body file's extension (".note" for a
 * plain note); encrypted files are opened with the notebook's key.
 */
export async function noteFolderFiles(
  folder: string,
  options: { encrypted: boolean; notebookId: string | null; ext: string },
): Promise<NoteFolderFiles> {
  const { encrypted, notebookId } = options;
  const decrypt = async (text: string) => {
    if (!notebookId) throw new Error('notebook_key_unresolved');
    return decryptNoteData(JSON.parse(text) as EncryptedBlob, notebookId);
  };
  const out: NoteFolderFiles = { fields: {}, candidates: [] };
  // One look per place answers both whether the body is there and how old it is.
  const inData = joinPath(folder, '._data', `note${options.ext}`);
  const inDataMtime = await mtimeOf(inData);
  const bodyPath = inDataMtime !== null ? inData : joinPath(folder, `note${options.ext}`);
  const bodyMtime = inDataMtime ?? (await mtimeOf(bodyPath));
  let bodyText: Promise<string | null> | null = null;
  const loadBody = () =>
    (bodyText ??= (async () => {
      if (bodyMtime === null) return null;
      const text = await fs.readTextFile(bodyPath);
      if (!encrypted) {
        const parsed = parseNoteFile(text);
        out.fields = parsed.fields;
        return parsed.body;
      }
      const obj = JSON.parse(await decrypt(text)) as Record<string, unknown>;
      out.fields = obj;
      return typeof obj.content === 'string' ? obj.content : null;
    })());
  out.candidates.push({ source: 'body', path: bodyPath, mtimeMs: bodyMtime, load: loadBody });
  // Read the header even when another candidate wins, for the row's title and times.
  await loadBody().catch(() => null);

  const cachePath = joinPath(folder, encrypted ? '.content_cache.enc' : '.content_cache');
  out.candidates.push({
    source: 'cache',
    path: cachePath,
    mtimeMs: await mtimeOf(cachePath),
    load: async () => {
      if (!(await fs.exists(cachePath))) return null;
      const text = await fs.readTextFile(cachePath);
      const obj = JSON.parse(encrypted ? await decrypt(text) : text) as { content?: unknown };
      return typeof obj.content === 'string' ? obj.content : null;
    },
  });

  let names: string[] = [];
  try {
    names = (await fs.readDir(joinPath(folder, '._history'))).filter((e) => e.isFile).map((e) => e.name);
  } catch {
    // No history folder.
  }
  const tiers: Record<'history' | 'prefixed-backup', { name: string; stamp: number; encrypted: boolean }[]> = {
    history: [],
    'prefixed-backup': [],
  };
  for (const name of names) {
    const h = parseHistoryName(name);
    if (h && h.encrypted === encrypted) tiers[ORDINARY_PREFIXES.has(h.prefix) ? 'history' : 'prefixed-backup'].push({ name, ...h });
  }
  for (const source of ['history', 'prefixed-backup'] as const) {
    const newest = tiers[source].sort((a, b) => b.stamp - a.stamp).slice(0, 3);
    const dated = await Promise.all(
      newest.map(async (h) => ({
        ...h,
        path: joinPath(folder, '._history', h.name),
        mtimeMs: await mtimeOf(joinPath(folder, '._history', h.name)),
      })),
    );
    dated.sort((a, b) => (b.mtimeMs ?? b.stamp) - (a.mtimeMs ?? a.stamp));
    for (const h of dated) {
      out.candidates.push({
        source,
        path: h.path,
        mtimeMs: h.mtimeMs,
        load: async () => (encrypted ? decrypt(await fs.readTextFile(h.path)) : fs.readTextFile(h.path)),
      });
    }
  }
  return out;
}
