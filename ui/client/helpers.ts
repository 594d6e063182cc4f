// Small helpers shared by the storage layer and the views.

import { localClock, localDate } from './dates';

export type Settled<T> = { status: 'fulfilled'; value: T } | { status: 'rejected'; reason: unknown };

/** Runs `fn` over the items with at most `limit` calls in flight; results keep the items' order. */
export async function withConcurrency<T, R>(
  items: readonly T[],
  limit: number,
  fn: (item: T, index: number) => Promise<R>,
): Promise<Settled<R>[]> {
  const results: Settled<R>[] = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      try {
        results[i] = { status: 'fulfilled', value: await fn(items[i], i) };
      } catch (reason) {
        results[i] = { status: 'rejected', reason };
      }
    }
  };
  const workers = Array.from({ length: Math.max(1, Math.min(limit, items.length)) }, worker);
  await Promise.all(workers);
  return results;
}

/** In-flight limit of the storage layer. */
export const STORAGE_CONCURRENCY = 4;

/**
 * The one normalised form of a path in the interface: only trailing slashes go (the root "/"
 * stays). A backslash is an ordinary character in a Linux name, and names differing in case
 * are different folders, so neither is folded.
 */
export function normalizePath(path: string): string {
  if (!path.endsWith('/')) return path;
  const trimmed = path.replace(/\/+$/, '');
  return trimmed === '' ? '/' : trimmed;
}

/** Joins path parts with "/", dropping empty parts and the slashes at their joins. */
export function joinPath(...parts: string[]): string {
  let out = '';
  parts.forEach((raw, i) => {
    const p = i === 0 ? normalizePath(raw) : raw.startsWith('/') || raw.endsWith('/') ? raw.replace(/^\/+|\/+$/g, '') : raw;
    if (p === '') return;
    out = out === '' ? p : out.endsWith('/') ? out + p : `${out}/${p}`;
  });
  return out;
}

const ID_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-';

/** Random id from letters, digits, "_" and "-" (64 symbols, so every byte maps without bias). */
export function generateShortId(length = 8): string {
  const bytes = new Uint8Array(length);
  globalThis.crypto.getRandomValues(bytes);
  let out = '';
  for (const b of bytes) out += ID_ALPHABET[b & 63];
  return out;
}

/** A uniform number in [0, 1) of 53 bits from the system's random source. */
export function randomUnit(): number {
  const [hi, lo] = globalThis.crypto.getRandomValues(new Uint32Array(2));
  return ((hi! >>> 5) * 67108864 + (lo! >>> 6)) / 9007199254740992;
}

/** The longer form of the same generator. */
export const generateNanoId = (length = 21) => generateShortId(length);

let idCounter = 0;
export function generateId(): string {
  const bytes = new Uint8Array(6);
  globalThis.crypto.getRandomValues(bytes);
  let random = '';
  for (const b of bytes) random += (b % 36).toString(36);
  const counter = (idCounter++ % 46656).toString(36).padStart(3, '0');
  return Date.now().toString(36) + random + counter;
}

export const MAX_PATH_LENGTH = 250;

/** The warning for a path that is too long, or null. */
export function checkPathLength(path: string): string | null {
  if (path.length <= MAX_PATH_LENGTH) return null;
  return `パスが長すぎます（${path.length}文字）。ノートブック名を短くするか、階層を浅くしてください。`;
}

export const DATE_LOCALES: Record<string, string> = { ja: 'ja-JP', en: 'en-US', de: 'de-DE', fr: 'fr-FR', es: 'es-ES', pt: 'pt-BR' };

type Relative = { now: string; minutes: (m: number) => string; days: (d: number) => string };
const RELATIVE: Record<string, Relative> = {
  ja: { now: 'たった今', minutes: (m) => `${m}分前`, days: (d) => `${d}日前` },
  en: { now: 'Just now', minutes: (m) => `${m}m ago`, days: (d) => `${d}d ago` },
  de: { now: 'Gerade eben', minutes: (m) => `Vor ${m} Min.`, days: (d) => `Vor ${d} Tag(en)` },
  fr: { now: "À l'instant", minutes: (m) => `Il y a ${m} min`, days: (d) => `Il y a ${d} jour(s)` },
  es: { now: 'Justo ahora', minutes: (m) => `Hace ${m} min`, days: (d) => `Hace ${d} día(s)` },
  pt: { now: 'Agora mesmo', minutes: (m) => `${m} min atrás`, days: (d) => `${d} dia(s) atrás` },
};

/** Relative time of an ISO time for a language, past a week the date; the text as given when it cannot be read. */
export function formatDate(iso: string, language = 'en', now: number = Date.now()): string {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return iso;
  const known = Object.prototype.hasOwnProperty.call(RELATIVE, language);
  const words = known ? RELATIVE[language] : RELATIVE.en;
  const diff = now - t;
  if (diff < 60_000) return words.now;
  if (diff < 3_600_000) return words.minutes(Math.floor(diff / 60_000));
  if (diff < 86_400_000) return localClock(t);
  if (diff < 7 * 86_400_000) return words.days(Math.floor(diff / 86_400_000));
  return localDate(t);
}

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function getFileType(name: string): 'image' | 'pdf' | 'video' | 'other' {
  const ext = extensionOf(name);
  if (['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'].includes(ext)) return 'image';
  if (ext === 'pdf') return 'pdf';
  if (['mp4', 'mov', 'avi', 'mkv', 'webm', 'mjpeg'].includes(ext)) return 'video';
  return 'other';
}

const MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  pdf: 'application/pdf',
  mp4: 'video/mp4',
  mov: 'video/quicktime',
  avi: 'video/x-msvideo',
  webm: 'video/webm',
  mjpeg: 'video/mjpeg',
  mp3: 'audio/mpeg',
  m4a: 'audio/mp4',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
  flac: 'audio/flac',
  aac: 'audio/aac',
  txt: 'text/plain',
  md: 'text/markdown',
  zip: 'application/zip',
  doc: 'application/msword',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
};

export function getMimeType(name: string): string {
  const ext = extensionOf(name);
  return Object.prototype.hasOwnProperty.call(MIME, ext) ? MIME[ext] : 'application/octet-stream';
}
