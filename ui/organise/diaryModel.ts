// The diary's reading and writing of note bodies, shared by the main window's diary view and
// the compact post window: a note holds one or more posts ("blocks") split by top-level `hr`
// separators, replies are marked paragraphs inside a block, and days and calendars are all
// worked out here from the notes' times. Nothing in this module talks to the back end.

import { localFileUrl } from '../storage/storedHtml';
import { NOTE_LINK_PREFIX, parseNoteLink } from '../editor/urls';

export const COMMENT_MARKER = '::comment::';
export const MAX_STAGED_IMAGES = 4;
export const LABEL_COLORS = ['#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#3b82f6', '#8b5cf6', '#ec4899'] as const;
export const LABEL_FALLBACK_COLOR = '#6366f1';
export const CALENDAR_NO_LABEL_COLOR = '#6b7280';
export const DIARY_IMAGE_TYPES = ['png', 'jpg', 'jpeg', 'gif', 'webp'] as const;
export type StagedImagePrefix = 'diary_pick' | 'diary_paste' | 'diary_detail_pick' | 'diary_detail_paste';

/** The note fields the diary reads (a subset of the store's note entry). */
export interface DiaryNote {
  id: string;
  notebookId: string;
  content: string;
  title: string;
  preview: string;
  createdAt: string;
  path?: string;
  scheduledAt?: string | null;
  diaryPinnedAt?: string | null;
  isLiked?: boolean;
  isBookmarked?: boolean;
  memberFolioIds?: string[];
  labelIds?: unknown;
  thumbnailSrc?: string;
  thumbnailResourceId?: string;
  isEncrypted?: boolean;
  encryptedResources?: unknown[];
  encryptedResourceFolders?: unknown[];
}

export interface DiaryImage {
  id: string;
  url: string;
  /** What the body holds (`resources/images/...` or a data URL), for rebuilding a block. */
  src: string;
  cover?: true;
}

export interface DiaryComment {
  id: string;
  text: string;
  timeLabel: string;
}

export interface DiaryNoteLink {
  persistentId: string;
  noteId: string;
  text: string;
  start: number;
  end: number;
}

export interface DiaryEntry {
  id: string;
  noteId: string;
  block: number;
  notebookId: string;
  date: string;
  day: number;
  time: string;
  createdAtMs: number;
  text: string;
  images: DiaryImage[];
  comments: DiaryComment[];
  noteLinks: DiaryNoteLink[];
  isLiked: boolean;
  isBookmarked: boolean;
  diaryPinnedAt: string | null;
  scheduledAt: string | null;
  labelIds: string[];
  srcNote?: DiaryNote;
}

// ---- Local dates and times ----

const pad2 = (n: number) => String(n).padStart(2, '0');

/** "YYYY-MM-DD" of a time in local time. */
export function localDateKey(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** "YYYY-MM-DD HH:MM" in local time (the time written into a comment). */
export function localDateTimeLabel(ms: number): string {
  const d = new Date(ms);
  return `${localDateKey(ms)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/**
 * The ISO 8601 text of a time in local time with its offset ("2026-12-15T00:00:00.000+09:00").
 * Filing dates are written this way, since the back end matches a day by the text's first
 * ten characters: the UTC form would file a post made east of UTC under the previous day.
 */
export function localIsoString(ms: number): string {
  const d = new Date(ms);
  const offset = -d.getTimezoneOffset();
  const sign = offset >= 0 ? '+' : '-';
  const abs = Math.abs(offset);
  const ms3 = String(d.getMilliseconds()).padStart(3, '0');
  return `${localDateKey(ms)}T${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}.${ms3}${sign}${pad2(Math.floor(abs / 60))}:${pad2(abs % 60)}`;
}

const DATE_KEY = /^(\d{4})-(\d{2})-(\d{2})$/;

/** Local midnight of a "YYYY-MM-DD" day, or NaN. */
export function localMidnight(dateKey: string): number {
  const m = DATE_KEY.exec(dateKey);
  if (!m) return Number.NaN;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 0, 0, 0, 0).getTime();
}

/** The arguments of the day query: the local day and its first and last millisecond. */
export function dayQueryBounds(dateKey: string): { targetDate: string; dayStartMs: number; dayEndMs: number } {
  const m = DATE_KEY.exec(dateKey);
  if (!m) throw new Error(`not a day: ${dateKey}`);
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  return {
    targetDate: dateKey,
    dayStartMs: new Date(y, mo, d, 0, 0, 0, 0).getTime(),
    dayEndMs: new Date(y, mo, d, 23, 59, 59, 999).getTime(),
  };
}

/** The `scheduledAt` of a post box date: local midnight of that day, with its offset. */
export const postDateScheduledAt = (dateKey: string): string | null => {
  const ms = localMidnight(dateKey);
  return Number.isNaN(ms) ? null : localIsoString(ms);
};

/** Filing an entry under a day keeps the entry's own hours and minutes (seconds 00). */
export function entryDateScheduledAt(dateKey: string, entryMs: number): string | null {
  const m = DATE_KEY.exec(dateKey);
  if (!m) return null;
  const at = Number.isFinite(entryMs) && entryMs > 0 ? new Date(entryMs) : new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return localIsoString(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), at.getHours(), at.getMinutes(), 0, 0).getTime());
}

const parseMs = (text: string | null | undefined): number => {
  if (!text) return Number.NaN;
  return Date.parse(text);
};

// ---- Stored HTML conventions ----

export const escapeHtmlText = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** A typed post as HTML: one paragraph per line; empty text gives empty HTML. */
export function postBodyHtml(text: string): string {
  if (text === '') return '';
  return `<p>${text
    .split(/\r\n|\r|\n/)
    .map(escapeHtmlText)
    .join('</p><p>')}</p>`;
}

export const imageTagHtml = (src: string) => `<img src="${src.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}" />`;

/** The stored comment paragraph of a reply made at `ms`: one line, escaped. */
export function commentParagraph(text: string, ms: number): string {
  const oneLine = text.replace(/\s*(?:\r\n|\r|\n)\s*/g, ' ');
  return `<p>${COMMENT_MARKER} ${localDateTimeLabel(ms)} ${escapeHtmlText(oneLine)}</p>`;
}

const COMMENT_TIME = /^(\d{4}-\d{2}-\d{2} \d{2}:\d{2})\s+([\s\S]*)$/;

/** The time and text after the marker; without a date and time the whole rest is the text. */
export function parseCommentText(afterMarker: string): { time: string; text: string } {
  const m = COMMENT_TIME.exec(afterMarker.replace(/^\s+/, ''));
  if (m) return { time: m[1]!, text: m[2]!.trim() };
  return { time: '', text: afterMarker.trim() };
}

/** "HH:MM" of a comment time, or the raw time when it doesn't parse. */
function commentTimeLabel(time: string): string {
  const m = /(\d{2}):(\d{2})(?::\d{2})?/.exec(time);
  if (/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/.test(time) && m) return `${m[1]}:${m[2]}`;
  const ms = Date.parse(time);
  if (!Number.isNaN(ms)) {
    const d = new Date(ms);
    return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  }
  return time;
}

// ---- Splitting a body into blocks (on the text, so that separators keep their markup) ----

const VOID_TAGS = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr']);
// A tag with its attributes (quoted values may hold ">"), or a comment; the attribute part is
// written as an unrolled loop, which the engine runs far faster than an alternation per character.
const TAG = /<!--[\s\S]*?-->|<(\/?)([a-zA-Z][a-zA-Z0-9-]*)([^>"']*(?:(?:"[^"]*"|'[^']*')[^>"']*)*)>/g;

export interface SplitBody {
  /** The HTML of each block; block 0 is everything before the first separator. */
  blocks: string[];
  /** The markup of the separator that opens block i + 1, as it was read. */
  separators: string[];
}

/** Splits a body at its top-level `hr` elements. */
export function splitBlocks(html: string): SplitBody {
  const blocks: string[] = [];
  const separators: string[] = [];
  let depth = 0;
  let start = 0;
  TAG.lastIndex = 0;
  for (let m = TAG.exec(html); m; m = TAG.exec(html)) {
    if (m[2] === undefined) continue;
    const name = m[2].toLowerCase();
    const closing = m[1] === '/';
    if (name === 'hr' && !closing && depth === 0) {
      blocks.push(html.slice(start, m.index));
      separators.push(m[0]);
      start = m.index + m[0].length;
      continue;
    }
    if (VOID_TAGS.has(name)) continue;
    if (closing) depth = Math.max(0, depth - 1);
    else if (!/\/\s*$/.test(m[3] ?? '')) depth++;
  }
  blocks.push(html.slice(start));
  return { blocks, separators };
}

export const joinBlocks = (s: SplitBody): string => s.blocks.reduce((out, b, i) => (i === 0 ? b : `${out}${s.separators[i - 1]}${b}`), '');

function attributeOf(markup: string, name: string): string | null {
  const m = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>"']+))`, 'i').exec(markup);
  if (!m) return null;
  return (m[1] ?? m[2] ?? m[3] ?? '').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
}

const attrText = (v: string) => v.replace(/&/g, '&amp;').replace(/"/g, '&quot;');

/** The separator as the main window writes it: `data-time` then `data-labels`, self-closing. */
export const separatorHtml = (time: string, labels: readonly string[]) =>
  `<hr data-time="${attrText(time)}" data-labels="${attrText(labels.join(','))}" />`;

const labelList = (value: string) =>
  value === ''
    ? []
    : value
        .split(',')
        .map((s) => s.trim())
        .filter((s) => s !== '');

/** A separator's time and labels. */
export function readSeparator(markup: string): { time: string; labels: string[] } {
  return { time: attributeOf(markup, 'data-time') ?? '', labels: labelList(attributeOf(markup, 'data-labels') ?? '') };
}

/**
 * A separator with its labels changed, the rest of its markup kept; the compact window's
 * own writes stay as the separator was read.
 */
export function withSeparatorLabels(markup: string, labels: readonly string[]): string {
  const value = `data-labels="${attrText(labels.join(','))}"`;
  if (/\sdata-labels\s*=/i.test(markup)) return markup.replace(/\sdata-labels\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>"']+)/i, ` ${value}`);
  return markup.replace(/\s*\/?>$/, (end) => ` ${value}${end.includes('/') ? ' />' : '>'}`);
}

/** The entry id of block n of a note. */
export const entryIdOf = (noteId: string, block: number) => (block === 0 ? noteId : `${noteId}#${block}`);

/** Note id and block of an entry id: split at the last "#", block 0 when the rest isn't a number. */
export function parseEntryId(id: string): { noteId: string; block: number } {
  const at = id.lastIndexOf('#');
  if (at < 0) return { noteId: id, block: 0 };
  const rest = id.slice(at + 1);
  return /^\d+$/.test(rest) ? { noteId: id.slice(0, at), block: Number(rest) } : { noteId: id, block: 0 };
}

/** Whether a paragraph's text marks it as a comment. */
const isCommentText = (text: string) => text.replace(/^\s+/, '').startsWith(COMMENT_MARKER);

/**
 * The comment paragraphs of a block's HTML, by text: each `p` whose text starts with the marker
 * and each element carrying `data-vault-comment`, from its opening tag to the next closing tag
 * of the same name.
 */
const COMMENT_ELEMENT =
  /<([a-zA-Z][a-zA-Z0-9-]*)\b[^>]*\sdata-vault-comment\b[^>]*>[\s\S]*?<\/\1\s*>|<p\b[^>]*>(?:\s|&nbsp;)*::comment::[\s\S]*?<\/p\s*>/gi;

export function commentParagraphsOf(blockHtml: string): string[] {
  return blockHtml.match(COMMENT_ELEMENT) ?? [];
}

export const withoutComments = (blockHtml: string) => blockHtml.replace(COMMENT_ELEMENT, '');

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };
function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (all, e: string) => {
    if (e[0] === '#') {
      const code = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return Number.isFinite(code) && code >= 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all;
    }
    return ENTITIES[e.toLowerCase()] ?? all;
  });
}

/** The plain text of a note body (previews, imports): comments out, line structure kept. */
export function diaryPlainText(html: string): string {
  return decodeEntities(
    withoutComments(html)
      .replace(/<\/p\s*>|<br\b[^>]*>|<\/h[1-6]\s*>/gi, '\n')
      .replace(/<[^>]*>/g, ' '),
  )
    .replace(/[^\S\n]+/g, ' ')
    .replace(/ *\n */g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

/** The LIKE patterns of a diary search: the raw text and its HTML-escaped form, each escaped and wrapped. */
export function diarySearchPatterns(keyword: string): string[] {
  const like = (t: string) => `%${t.replace(/[\\%_]/g, (c) => `\\${c}`)}%`;
  const raw = like(keyword);
  const escaped = like(escapeHtmlText(keyword));
  return raw === escaped ? [raw] : [raw, escaped];
}

// ---- Staged images ----

const RANDOM_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
export function randomChars(n: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(n));
  return Array.from(bytes, (b) => RANDOM_ALPHABET[b % RANDOM_ALPHABET.length]).join('');
}

/** The image's extension from its file name or MIME subtype, "png" by default. */
export function stagedImageExtension(fileName: string, mime: string): string {
  const fromName = /\.([A-Za-z0-9]+)$/.exec(fileName)?.[1]?.toLowerCase();
  if (fromName) return fromName;
  const sub = (mime.split('/')[1] ?? '').split('+')[0]!.trim().toLowerCase();
  return /^[a-z0-9]+$/.test(sub) ? sub : 'png';
}

export const stagedImageName = (prefix: StagedImagePrefix, fileName: string, mime: string) =>
  `${prefix}_${randomChars(12)}.${stagedImageExtension(fileName, mime)}`;

/** The naming rule every written diary image name must keep. */
export function isValidDiaryImageName(name: string): boolean {
  return name.length >= 1 && name.length <= 64 && name.startsWith('diary_') && !name.includes('..') && /^[A-Za-z0-9_.+-]+$/.test(name);
}

export const isAcceptedDiaryImage = (fileName: string, mime = '') =>
  (DIARY_IMAGE_TYPES as readonly string[]).includes(stagedImageExtension(fileName, mime));

// ---- Entries ----

export interface DeriveOptions {
  /** The main window shows seconds and note links; the compact window hours and minutes only. */
  window: 'main' | 'compact';
  /** The folder of a plain note, for its `resources/` images; absent for an encrypted one. */
  noteFolder?: (note: DiaryNote) => string | undefined;
  /** A shown address for an encrypted note's resource path (`resources/images/x`), if it has one. */
  encryptedImageUrl?: (note: DiaryNote, reference: string) => string | null;
}

function timeText(ms: number, withSeconds: boolean): string {
  const d = new Date(ms);
  return withSeconds
    ? `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
    : `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Block 0's labels: the note's folios, or its `labelIds` when it is in none. */
export function noteLabelIds(note: Pick<DiaryNote, 'memberFolioIds' | 'labelIds'>): string[] {
  if (note.memberFolioIds && note.memberFolioIds.length > 0) return note.memberFolioIds;
  return Array.isArray(note.labelIds) ? note.labelIds.filter((x): x is string => typeof x === 'string') : [];
}

interface BlockParts {
  text: string;
  images: string[];
  comments: { time: string; text: string }[];
  links: { href: string; text: string }[];
}

const BREAK_AFTER = new Set(['P', 'BR', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);

/** Walks one block's nodes once: text with line breaks, images, comments and links. */
function readBlockNodes(nodes: Iterable<Node>, out: BlockParts, textParts: string[]): void {
  for (const node of nodes) readNode(node, out, textParts);
}

/** The children of an element, walked by sibling links (cheaper in the browser than its node list). */
function readChildren(el: Node, out: BlockParts, textParts: string[]): void {
  for (let c = el.firstChild; c; c = c.nextSibling) readNode(c, out, textParts);
}

function readNode(node: Node, out: BlockParts, textParts: string[]): void {
  if (node.nodeType === 3) {
    textParts.push(node.nodeValue ?? '');
    return;
  }
  if (node.nodeType !== 1) return;
  const el = node as Element;
  const tag = el.tagName;
  if (el.hasAttribute('data-vault-comment')) {
    out.comments.push({ time: el.getAttribute('data-time') ?? '', text: (el.textContent ?? '').trim() });
    return;
  }
  if (tag === 'P') {
    // One walk: what the paragraph adds is taken back when its text turns out to be a reply.
    const mark = { text: textParts.length, images: out.images.length, links: out.links.length };
    readChildren(el, out, textParts);
    const own = textParts.slice(mark.text).join('');
    if (isCommentText(own)) {
      textParts.length = mark.text;
      out.images.length = mark.images;
      out.links.length = mark.links;
      out.comments.push(parseCommentText(own.replace(/^\s+/, '').slice(COMMENT_MARKER.length)));
    } else textParts.push('\n');
    return;
  }
  if (tag === 'IMG') {
    const src = el.getAttribute('src');
    if (src) out.images.push(src);
    return;
  }
  if (tag === 'A') {
    const href = el.getAttribute('href') ?? '';
    if (href.startsWith(NOTE_LINK_PREFIX)) out.links.push({ href, text: el.textContent ?? '' });
  }
  readChildren(el, out, textParts);
  if (BREAK_AFTER.has(tag)) textParts.push('\n');
}

const finishText = (t: string) => t.replace(/\n{3,}/g, '\n\n').trim();

let parser: DOMParser | null = null;
/** The top-level nodes of a body, cut into blocks at the top-level `hr` elements. */
function parsedBlocks(html: string): { nodes: Node[]; separator: Element | null }[] {
  const body = parsedBody(html);
  const out: { nodes: Node[]; separator: Element | null }[] = [{ nodes: [], separator: null }];
  for (let node = body.firstChild; node; node = node.nextSibling) {
    if (node.nodeType === 1 && (node as Element).tagName === 'HR') out.push({ nodes: [], separator: node as Element });
    else out[out.length - 1]!.nodes.push(node);
  }
  // The blocks must be the ones the rewrites cut from the text. Where the parser closed an
  // element the text leaves open (an hr inside a paragraph), each block is parsed alone.
  const cut = splitBlocks(html);
  if (out.length === cut.blocks.length) return out;
  return cut.blocks.map((block, i) => ({
    nodes: childrenOf(parsedBody(block)),
    separator: i === 0 ? null : (parsedBody(cut.separators[i - 1]!).firstElementChild ?? null),
  }));
}

function parsedBody(html: string): HTMLElement {
  parser ??= new DOMParser();
  return parser.parseFromString(`<!doctype html><body>${html}`, 'text/html').body;
}

function childrenOf(el: Node): Node[] {
  const out: Node[] = [];
  for (let c = el.firstChild; c; c = c.nextSibling) out.push(c);
  return out;
}

function isTrashedPath(src: string): boolean {
  return /^resources\/\.trash(?:\/|$)/i.test(src);
}

function imageUrl(note: DiaryNote, src: string, options: DeriveOptions): string | null {
  if (src.startsWith('data:') || /^asset:/i.test(src) || src.startsWith('/asset/')) return src;
  if (!src.startsWith('resources/')) return src;
  if (isTrashedPath(src)) return null;
  // An encrypted note's image is decrypted where it is shown; the entry keeps its reference.
  if (note.isEncrypted) return options.encryptedImageUrl ? options.encryptedImageUrl(note, src) : '';
  const folder = options.noteFolder?.(note) ?? note.path;
  return folder ? folderUrl(folder) + localFileUrl(src, '/') : null;
}

// The shown address of the last note folder asked for: a note's images share it.
let lastFolder = { folder: '', url: '' };
function folderUrl(folder: string): string {
  if (lastFolder.folder !== folder) lastFolder = { folder, url: localFileUrl(folder) };
  return lastFolder.url;
}

const derived = new WeakMap<DiaryNote, { key: string; entries: DiaryEntry[] }>();

/** The entries of one note; the result is kept per note object and window kind. */
export function deriveEntries(note: DiaryNote, options: DeriveOptions): DiaryEntry[] {
  const hit = derived.get(note);
  if (hit && hit.key === options.window) return hit.entries;
  const entries = computeEntries(note, options);
  derived.set(note, { key: options.window, entries });
  return entries;
}

function computeEntries(note: DiaryNote, options: DeriveOptions): DiaryEntry[] {
  const main = options.window === 'main';
  const createdMs = parseMs(note.createdAt);
  const fileMs = note.scheduledAt ? parseMs(note.scheduledAt) : createdMs;
  const date = Number.isNaN(fileMs) ? note.createdAt : localDateKey(fileMs);
  const day = Number.isNaN(fileMs) ? 0 : new Date(fileMs).getDate();
  const base = {
    noteId: note.id,
    notebookId: note.notebookId,
    date,
    day,
    isLiked: note.isLiked === true,
    isBookmarked: note.isBookmarked === true,
    diaryPinnedAt: note.diaryPinnedAt ?? null,
    scheduledAt: note.scheduledAt ?? null,
    ...(note.isEncrypted ? { srcNote: note } : {}),
  };
  const noteTime = Number.isNaN(createdMs) ? '' : timeText(createdMs, main);
  const noteMs = Number.isNaN(createdMs) ? 0 : createdMs;
  if (note.content === '') {
    const cover = note.isEncrypted ? (note.thumbnailResourceId ?? '') : (note.thumbnailSrc ?? '');
    const images: DiaryImage[] = cover
      ? [{ id: `${note.id}-img-0`, url: note.isEncrypted ? '' : (imageUrl(note, cover, options) ?? cover), src: cover, cover: true }]
      : [];
    return [
      {
        ...base,
        id: note.id,
        block: 0,
        time: noteTime,
        createdAtMs: noteMs,
        text: note.preview,
        images,
        comments: [],
        noteLinks: [],
        labelIds: noteLabelIds(note),
      },
    ];
  }
  const plainFast = !note.content.includes('<') && !note.content.includes('&');
  const blocks = plainFast ? [{ nodes: [] as Node[], separator: null }] : parsedBlocks(note.content);
  return blocks.map((b, n) => {
    const id = entryIdOf(note.id, n);
    const parts: BlockParts = { text: '', images: [], comments: [], links: [] };
    const textParts: string[] = [];
    if (!plainFast) readBlockNodes(b.nodes, parts, textParts);
    const text = plainFast ? note.content || note.preview || note.title : finishText(textParts.join(''));
    let time = noteTime;
    let ms = noteMs;
    let labelIds = noteLabelIds(note);
    if (n > 0 && b.separator) {
      const blockMs = parseMs(b.separator.getAttribute('data-time'));
      time = Number.isNaN(blockMs) ? '' : timeText(blockMs, main);
      ms = Number.isNaN(blockMs) ? 0 : blockMs;
      labelIds = labelList(b.separator.getAttribute('data-labels') ?? '');
    }
    const noteLinks: DiaryNoteLink[] = [];
    if (main) {
      let from = 0;
      for (const l of parts.links) {
        const parsed = parseNoteLink(l.href);
        if (!parsed) continue;
        const at = l.text === '' ? -1 : text.indexOf(l.text, from);
        const start = at < 0 ? -1 : at;
        if (at >= 0) from = at + l.text.length;
        noteLinks.push({
          persistentId: parsed.persistentId,
          noteId: parsed.noteId,
          text: l.text,
          start,
          end: start < 0 ? -1 : start + l.text.length,
        });
      }
    }
    const images: DiaryImage[] = [];
    parts.images.forEach((src) => {
      const url = imageUrl(note, src, options);
      if (url !== null) images.push({ id: `${id}-img-${images.length}`, url, src });
    });
    const comments = parts.comments.map((c, k) => ({ id: `${id}-c-${k}`, text: c.text, timeLabel: commentTimeLabel(c.time) }));
    return { ...base, id, block: n, time, createdAtMs: ms, text, images, comments, noteLinks, labelIds };
  });
}

// ---- Rewriting blocks ----

/** A note body with block n removed (its separator goes with it; block 0 takes block 1's place). */
export function removeBlock(html: string, block: number): string {
  const s = splitBlocks(html);
  if (block < 0 || block >= s.blocks.length) return html;
  if (block === 0) {
    // Block 1 becomes block 0 and its separator goes: what it held (time, labels) is for the
    // caller to move into the note's own fields, where block 0 reads them.
    return joinBlocks({ blocks: s.blocks.slice(1), separators: s.separators.slice(1) });
  }
  return joinBlocks({ blocks: s.blocks.filter((_, i) => i !== block), separators: s.separators.filter((_, i) => i !== block - 1) });
}

/** Block n replaced by `blockHtml`. */
export function replaceBlock(html: string, block: number, blockHtml: string): string {
  const s = splitBlocks(html);
  if (block < 0 || block >= s.blocks.length) return html;
  const blocks = [...s.blocks];
  blocks[block] = blockHtml;
  return joinBlocks({ blocks, separators: s.separators });
}

/** The block HTML after an edit: the new text, its kept and added images, then its comments. */
export function rebuiltBlock(
  oldBlockHtml: string,
  newText: string,
  keptImageSrcs: readonly string[],
  addedImageSrcs: readonly string[],
): string {
  return (
    postBodyHtml(newText) + [...keptImageSrcs, ...addedImageSrcs].map(imageTagHtml).join('') + commentParagraphsOf(oldBlockHtml).join('')
  );
}

/** The image sources of a block, in order. */
export function blockImageSrcs(blockHtml: string): string[] {
  const out: string[] = [];
  for (const m of withoutComments(blockHtml).matchAll(/<img\b[^>]*>/gi)) {
    const src = attributeOf(m[0], 'src');
    if (src) out.push(src);
  }
  return out;
}

/** Block n with a comment paragraph appended. */
export function appendComment(html: string, block: number, paragraph: string): string {
  const s = splitBlocks(html);
  if (block < 0 || block >= s.blocks.length) return html + paragraph;
  return replaceBlock(html, block, s.blocks[block] + paragraph);
}

/** Block n without its k-th comment. */
export function removeComment(html: string, block: number, k: number): string {
  const s = splitBlocks(html);
  const b = s.blocks[block];
  if (b === undefined) return html;
  let seen = -1;
  const next = b.replace(COMMENT_ELEMENT, (all) => (++seen === k ? '' : all));
  return seen < k ? html : replaceBlock(html, block, next);
}

/** Block n > 0 with its labels changed; adding a listed id or removing a missing one changes nothing. */
export function changeBlockLabels(html: string, block: number, change: { add?: string; remove?: string }): string | null {
  const s = splitBlocks(html);
  const markup = s.separators[block - 1];
  if (markup === undefined) return null;
  const labels = readSeparator(markup).labels;
  let next = labels;
  if (change.add !== undefined && !labels.includes(change.add)) next = [...labels, change.add];
  if (change.remove !== undefined && labels.includes(change.remove)) next = labels.filter((l) => l !== change.remove);
  if (next === labels) return null;
  const separators = [...s.separators];
  separators[block - 1] = withSeparatorLabels(markup, next);
  return joinBlocks({ blocks: s.blocks, separators });
}

/** A new block's separator as the compact window writes it: `data-time` alone. */
export const compactSeparatorHtml = (time: string) => `<hr data-time="${attrText(time)}" />`;

/**
 * The separators of a body as a window writes them back: the main window rewrites each as
 * `data-time` then `data-labels`; the compact window keeps each as it was read.
 */
export function writtenSeparators(html: string, window: 'main' | 'compact'): string {
  const s = splitBlocks(html);
  if (window === 'compact' || s.separators.length === 0) return html;
  return joinBlocks({
    blocks: s.blocks,
    separators: s.separators.map((markup) => separatorHtml(readSeparator(markup).time, readSeparator(markup).labels)),
  });
}

// ---- Timeline, filters and the calendar ----

/** The reposts with `entryId` reposted at `at`, or no longer reposted when it was. */
export function toggledRepost(reposts: ReadonlyMap<string, number>, entryId: string, at: number): Map<string, number> {
  const next = new Map(reposts);
  if (next.has(entryId)) next.delete(entryId);
  else next.set(entryId, at);
  return next;
}

export type DiaryTab = 'all' | 'photos' | 'liked' | 'labels';

/** Newest first by the repost time where reposted here, else the entry's time. */
export function timelineOrder(entries: readonly DiaryEntry[], reposts: ReadonlyMap<string, number>): DiaryEntry[] {
  const key = (e: DiaryEntry) => reposts.get(e.id) ?? e.createdAtMs;
  return [...entries].sort((a, b) => key(b) - key(a));
}

/** Inside one day: pinned entries first, the later pin first; the rest keep their order. */
export function dayOrder(entries: readonly DiaryEntry[]): DiaryEntry[] {
  const pinned = entries.filter((e) => e.diaryPinnedAt).sort((a, b) => parseMs(b.diaryPinnedAt) - parseMs(a.diaryPinnedAt));
  return [...pinned, ...entries.filter((e) => !e.diaryPinnedAt)];
}

export interface DiaryFilter {
  search: string;
  /** "YYYY-MM-DD" of the chosen day, or null. */
  day: string | null;
  tab: DiaryTab;
  label: string | null;
}

export function filterEntries(entries: readonly DiaryEntry[], f: DiaryFilter): DiaryEntry[] {
  const q = f.search.trim().toLowerCase();
  let out = entries as DiaryEntry[];
  if (q !== '') out = out.filter((e) => e.text.toLowerCase().includes(q));
  else if (f.day) out = out.filter((e) => e.date === f.day);
  if (f.tab === 'photos') out = out.filter((e) => e.images.length > 0);
  else if (f.tab === 'liked') out = out.filter((e) => e.isLiked);
  else if (f.tab === 'labels' && f.label) out = out.filter((e) => e.labelIds.includes(f.label!));
  return out;
}

/** One calendar row (`DiaryCalendarMetaRow`) as the model keeps it. */
export interface CalendarRow {
  id: string;
  createdAtMs: number;
  scheduledAt: string | null;
  preview: string;
  memberFolioIds: string[];
  labelIds: string[];
  diaryPinnedAt: string | null;
  thumbnailSrc: string | null;
  thumbnailResourceId: string | null;
}

export interface CalendarModel {
  notebookId: string;
  entries: CalendarRow[];
  watermark: number;
}

export interface CalendarMetaRowIn {
  id: string;
  created_at: number;
  updated_at?: number | null;
  trashed_at?: number | null;
  scheduled_at?: string | null;
  preview?: string | null;
  member_folio_ids?: string | null;
  label_ids?: string | null;
  diary_pinned_at?: string | null;
  thumbnail_src?: string | null;
  thumbnail_resource_id?: string | null;
}

/** A JSON list of ids: anything else, or bad JSON, is empty; items that aren't texts are dropped. */
export function idListOf(text: string | null | undefined): string[] {
  if (!text) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function calendarRowOf(r: CalendarMetaRowIn): CalendarRow {
  return {
    id: r.id,
    createdAtMs: r.created_at,
    scheduledAt: r.scheduled_at ?? null,
    preview: r.preview ?? '',
    memberFolioIds: idListOf(r.member_folio_ids),
    labelIds: idListOf(r.label_ids),
    diaryPinnedAt: r.diary_pinned_at ?? null,
    thumbnailSrc: r.thumbnail_src ?? null,
    thumbnailResourceId: r.thumbnail_resource_id ?? null,
  };
}

const rowStamp = (r: CalendarMetaRowIn) => Math.max(r.updated_at ?? 0, r.trashed_at ?? 0);

/** The model of a full load; its watermark is the highest `updated_at`. */
export function calendarFromRows(notebookId: string, rows: readonly CalendarMetaRowIn[]): CalendarModel {
  return {
    notebookId,
    entries: rows.filter((r) => r.trashed_at == null).map(calendarRowOf),
    watermark: rows.reduce((w, r) => Math.max(w, r.updated_at ?? 0), 0),
  };
}

/** A refresh: trashed rows leave, others replace or join; the watermark only moves forward. */
export function applyCalendarRows(model: CalendarModel, rows: readonly CalendarMetaRowIn[]): CalendarModel {
  if (rows.length === 0) return model;
  const byId = new Map(model.entries.map((e) => [e.id, e]));
  let watermark = model.watermark;
  for (const r of rows) {
    watermark = Math.max(watermark, rowStamp(r));
    if (r.trashed_at != null) byId.delete(r.id);
    else byId.set(r.id, calendarRowOf(r));
  }
  return { notebookId: model.notebookId, entries: [...byId.values()], watermark };
}

/** The local day a calendar row is filed under. */
export function calendarRowDate(r: CalendarRow): string {
  const ms = r.scheduledAt ? parseMs(r.scheduledAt) : r.createdAtMs;
  return Number.isNaN(ms) ? '' : localDateKey(ms);
}

export const calendarRowLabels = (r: CalendarRow) => (r.memberFolioIds.length > 0 ? r.memberFolioIds : r.labelIds);
export const calendarRowHasPhoto = (r: CalendarRow) => (r.thumbnailSrc ?? '') !== '' || !!r.thumbnailResourceId;

/** The cells of a month, weeks starting on Sunday: null for the blanks before and after. */
export function monthCells(year: number, month: number): (number | null)[] {
  const first = new Date(year, month, 1).getDay();
  const days = new Date(year, month + 1, 0).getDate();
  const cells: (number | null)[] = Array.from({ length: first }, () => null);
  for (let d = 1; d <= days; d++) cells.push(d);
  while (cells.length % 7 !== 0) cells.push(null);
  return cells;
}

export const dateKeyOf = (year: number, month: number, day: number) => `${String(year).padStart(4, '0')}-${pad2(month + 1)}-${pad2(day)}`;

/** The counts of the stats: from the calendar model when there is one, else the loaded entries. */
export function diaryCounts(
  model: CalendarModel | null,
  loaded: readonly DiaryEntry[],
  year: number,
  month: number,
): { posts: number; photos: number; days: number } {
  const prefix = `${String(year).padStart(4, '0')}-${pad2(month + 1)}-`;
  if (model) {
    const days = new Set(model.entries.map(calendarRowDate).filter((d) => d.startsWith(prefix)));
    return { posts: model.entries.length, photos: model.entries.filter(calendarRowHasPhoto).length, days: days.size };
  }
  const days = new Set(loaded.map((e) => e.date).filter((d) => d.startsWith(prefix)));
  return { posts: loaded.length, photos: loaded.filter((e) => e.images.length > 0).length, days: days.size };
}

/** The label counts of the labels tab: how many notes list each folio. */
export function labelCounts(model: CalendarModel | null, loaded: readonly DiaryEntry[]): Map<string, number> {
  const counts = new Map<string, number>();
  const lists = model ? model.entries.map(calendarRowLabels) : loaded.map((e) => e.labelIds);
  for (const ids of lists) for (const id of ids) counts.set(id, (counts.get(id) ?? 0) + 1);
  return counts;
}

// ---- The entry shown alone ----

/** Which entry a detail view shows: its id, and what finds it again once its note's blocks change. */
export interface DetailMark {
  id: string;
  noteId: string;
  createdAtMs: number;
  /** How many entries the note gave when the mark was taken. */
  siblings: number;
}

export function detailMarkOf(entry: DiaryEntry, entries: readonly DiaryEntry[]): DetailMark {
  return {
    id: entry.id,
    noteId: entry.noteId,
    createdAtMs: entry.createdAtMs,
    siblings: entries.filter((e) => e.noteId === entry.noteId).length,
  };
}

/**
 * The mark after the entries changed (a reload, an edit, a deletion here or elsewhere), or
 * null when its entry is gone. While the note keeps its number of blocks an entry keeps its
 * id; once a block was added or removed the ids after it moved, and the entry is found again
 * by its own time, never taken for a neighbour that now carries its old id.
 */
export function followDetail(mark: DetailMark | null, entries: readonly DiaryEntry[]): DetailMark | null {
  if (!mark) return null;
  const siblings = entries.filter((e) => e.noteId === mark.noteId);
  if (siblings.length === 0) return null;
  let found: DiaryEntry | undefined;
  if (siblings.length === mark.siblings) found = siblings.find((e) => e.id === mark.id);
  else if (mark.createdAtMs !== 0) {
    const sameTime = siblings.filter((e) => e.createdAtMs === mark.createdAtMs);
    found = sameTime.find((e) => e.id === mark.id) ?? (sameTime.length === 1 ? sameTime[0] : undefined);
  }
  if (!found) return null;
  const next = { id: found.id, noteId: found.noteId, createdAtMs: found.createdAtMs, siblings: siblings.length };
  return next.id === mark.id && next.createdAtMs === mark.createdAtMs && next.siblings === mark.siblings ? mark : next;
}
