// The shape every note reader produces, and the small text rules the readers share: the
// escaping of text and attributes, the date forms, MIME types by extension.

export type ImportFormat = 'md' | 'enex' | 'html' | 'txt';

export interface ImportedAttachment {
  fileName: string;
  mimeType: string;
  /** The bytes (ENEX), or the file on disk they come from (Markdown). */
  data?: Uint8Array;
  sourcePath?: string;
}

export interface ImportedNote {
  title: string;
  /** HTML. */
  content: string;
  /** ISO 8601 texts. */
  createdAt: string;
  updatedAt: string;
  tags: string[];
  sourceFormat: ImportFormat;
  attachments: ImportedAttachment[];
  /** The file gave no creation time: `createdAt` is the time it was read. */
  undated?: boolean;
}

const KNOWN_ENTITY = /^&(?:amp|lt|gt|quot|#39|nbsp);/;

/** Text made safe for HTML text and attribute values; entities already written stay. */
export function escapeHtml(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '&') out += KNOWN_ENTITY.test(text.slice(i, i + 6)) ? '&' : '&amp;';
    else if (c === '<') out += '&lt;';
    else if (c === '>') out += '&gt;';
    else if (c === '"') out += '&quot;';
    else out += c;
  }
  return out;
}

/** A plain-text line as a paragraph. */
export const textParagraph = (line: string) =>
  `<p>${line.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')}</p>`;

const COMPACT = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z?$/;

/** The compact form YYYYMMDDTHHMMSS(Z) as a UTC time, or null. */
export function compactUtc(text: string): number | null {
  const m = COMPACT.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  return Date.UTC(y, mo - 1, d, h, mi, s);
}

const iso = (ms: number) => new Date(ms).toISOString();
const general = (text: string): number | null => {
  const ms = new Date(text).getTime();
  return Number.isFinite(ms) ? ms : null;
};

/**
 * A Markdown front-matter date as an ISO text: a date-and-time as written, a date alone as
 * midnight UTC, the compact form as UTC, else what the general parser makes of it; an empty
 * or unreadable value is `now`.
 */
export function markdownDate(raw: string | undefined, now: number): string {
  const text = (raw ?? '').trim();
  if (text === '') return iso(now);
  if (/^\d{4}[-/]\d{1,2}[-/]\d{1,2}T/.test(text) && general(text) !== null) return text;
  const day = /^(\d{4})[-/](\d{2})[-/](\d{2})$/.exec(text);
  if (day) {
    const ms = Date.UTC(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
    return Number.isFinite(ms) ? iso(ms) : iso(now);
  }
  const compact = compactUtc(text);
  if (compact !== null) return iso(compact);
  const parsed = general(text);
  return iso(parsed ?? now);
}

/** An ENEX date: the compact form as UTC, else the general parser, else `now`. */
export function enexDate(raw: string | undefined, now: number): string {
  const text = (raw ?? '').trim();
  return iso(compactUtc(text) ?? (text === '' ? null : general(text)) ?? now);
}

const lower = (name: string) => name.slice(name.lastIndexOf('.') + 1).toLowerCase();
const hasExt = (name: string) => name.lastIndexOf('.') > 0;

const IMAGE_MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
};
const MARKDOWN_MIME: Record<string, string> = {
  ...IMAGE_MIME,
  pdf: 'application/pdf',
  mp4: 'video/mp4',
  mov: 'video/quicktime',
  mp3: 'audio/mpeg',
  m4a: 'audio/mp4',
  txt: 'text/plain',
  md: 'text/markdown',
};
const FOLDER_MIME: Record<string, string> = { ...IMAGE_MIME, bmp: 'image/bmp', ico: 'image/x-icon' };
export const OCTET = 'application/octet-stream';

/** The MIME of a Markdown attachment by its extension. */
export const markdownMime = (name: string) => (hasExt(name) ? MARKDOWN_MIME[lower(name)] : undefined) ?? OCTET;
/** The MIME of a file of an export folder by its extension. */
export const folderMime = (name: string) => (hasExt(name) ? FOLDER_MIME[lower(name)] : undefined) ?? OCTET;

const ENEX_EXT: Record<string, string> = {
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
  'application/pdf': 'pdf',
  'audio/mpeg': 'mp3',
  'audio/mp4': 'm4a',
  'video/mp4': 'mp4',
};
/** The extension an ENEX resource of that MIME gets when it has no file name. */
export const enexExtension = (mime: string) => ENEX_EXT[mime] ?? 'bin';

/** The name after the last "/" or "\\". */
export const fileNameOf = (path: string) => path.split(/[\\/]/).pop() ?? path;

/** The name with its extension (any of `exts`, ignoring case) removed. */
export function withoutExtension(name: string, exts: readonly string[]): string {
  const ext = exts.find((e) => name.toLowerCase().endsWith(e));
  return ext ? name.slice(0, name.length - ext.length) : name;
}

/** `name` with "_n" before its extension. */
export function suffixedName(name: string, n: number): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)}_${n}${name.slice(dot)}` : `${name}_${n}`;
}
