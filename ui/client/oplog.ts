// The operation-log client: entries are composed and redacted here, before they leave the
// page, so that no note text, plain path or whole identifier reaches the log.

import { call } from './invoke';
import type { OpLogEntry } from './records';

export type { OpLogEntry };

export interface OpLogContext {
  id?: string | null;
  path?: string | null;
  extra?: string | null;
}

export const OPLOG_TEXT_LIMIT = 300;

/** 32-bit string hash over UTF-16 code units, as lower-case hex of its absolute value. */
export function pathHash(text: string): string {
  let acc = 0;
  for (let i = 0; i < text.length; i++) acc = (Math.imul(acc, 31) + text.charCodeAt(i)) | 0;
  return Math.abs(acc).toString(16).slice(0, 8);
}

export function maskId(id: string): string {
  return id.length <= 4 ? '***' : `${id.slice(0, 4)}***`;
}

const QUOTED = /"[^"\n]*"/g;
// Names quoted with Japanese corner brackets are as telling as double-quoted ones.
const CORNER_QUOTED = /「[^」\n]*」/g;
// A drive path, taking single blanks inside folder names along when a further folder follows.
const DRIVE_PATH = /[A-Za-z]:[\\/](?:[\\/]+|[^\s\\/]+| (?=[^\s\\/]+[\\/]))*/g;
// The same for an absolute POSIX path, starting where a word could start.
const POSIX_PATH = /(?<![^\s=([{,;:'`])\/(?:\/+|[^\s/]+| (?=[^\s/]+\/))+/g;
const PATH_TOKEN = /\S*[\\/]\S*/g;

const pathMark = (p: string) => `<path:${pathHash(p)}>`;

export function redactOpLogText(text: string): string {
  let out = text.replace(QUOTED, '<q>').replace(CORNER_QUOTED, '<q>');
  out = out.replace(DRIVE_PATH, pathMark).replace(POSIX_PATH, (p) => (/[^/]/.test(p) ? pathMark(p) : p));
  out = out.replace(PATH_TOKEN, (tok) => (/[^\\/\s]/.test(tok) ? pathMark(tok) : tok));
  if (out.length <= OPLOG_TEXT_LIMIT) return out;
  const n = out.length;
  let k = OPLOG_TEXT_LIMIT;
  while (k > 0 && k + ` …(+${n - k})`.length > OPLOG_TEXT_LIMIT) k--;
  const code = out.charCodeAt(k - 1);
  if (code >= 0xd800 && code <= 0xdbff) k--;
  return `${out.slice(0, k)} …(+${n - k})`;
}

export function buildOpLogEntry(op: string, detail: string, context?: OpLogContext, now: Date = new Date()): OpLogEntry {
  const entry: OpLogEntry = { ts: now.toISOString(), op, detail: redactOpLogText(detail) };
  if (context) {
    const parts: string[] = [];
    if (context.id) parts.push(`id=${maskId(context.id)}`);
    if (context.path) parts.push(`path_hash=${pathHash(context.path)}`);
    if (context.extra) parts.push(redactOpLogText(context.extra));
    entry.debug = parts.join(' ');
  }
  return entry;
}

/** Records one entry; never fails its caller (the back end drops it while recording is off). */
export function appendOpLog(op: string, detail: string, context?: OpLogContext): Promise<void> {
  let entry: OpLogEntry;
  try {
    entry = buildOpLogEntry(op, detail, context);
  } catch {
    return Promise.resolve();
  }
  return call('oplog_append', { entry }).then(
    () => undefined,
    () => undefined,
  );
}

export async function getOpLogEntries(): Promise<OpLogEntry[]> {
  try {
    const result = await call('oplog_get_entries', {});
    return Array.isArray(result) ? result : [];
  } catch {
    return [];
  }
}

export function formatOpLogText(entries: readonly OpLogEntry[]): string {
  return entries
    .map((e) => {
      const line = `[${e.ts}] ${e.op} ${redactOpLogText(String(e.detail ?? ''))}`;
      return e.debug !== undefined && e.debug !== null ? `${line} [${redactOpLogText(String(e.debug))}]` : line;
    })
    .join('\n');
}

export async function isOpLogEnabled(): Promise<boolean> {
  try {
    return (await call('oplog_get_enabled', {})) === true;
  } catch {
    return false;
  }
}

export function setOpLogEnabled(enabled: boolean): Promise<null> {
  return call('oplog_set_enabled', { enabled });
}

export function clearOpLog(): Promise<null> {
  return call('oplog_clear', {});
}
