// The list's note entries: one per live note, made from a metadata row (no body).

import type { NoteMeta } from '../client/records';
import { notesDbLoadAllMeta } from '../client/commandWrappers';
import type { KeyContext } from '../client/invoke';

export interface NoteEntry {
  id: string;
  notebookId: string;
  title: string;
  content: string;
  preview: string;
  path: string;
  notePath: string;
  tags: string[];
  theme: string;
  isPinned: boolean;
  thumbnailSrc?: string;
  thumbnailResourceId?: string;
  thumbnailMime?: string;
  thumbnailExplicit?: true;
  createdAt: string;
  updatedAt: string;
  createdAtMs?: number;
  resources: { files: number; images: number };
  hasImage?: boolean;
  isEncrypted: boolean;
  memberFolioIds: string[];
  shardNum: number;
  lineSpacing?: 'tight' | 'compact' | 'standard' | 'relaxed';
  isLiked?: true;
  isBookmarked?: true;
  labelIds?: unknown;
  facetValues?: Record<string, string>;
  diaryPinnedAt?: string | null;
  scheduledAt?: string | null;
  encryptedResources?: unknown[];
  encryptedResourceFolders?: unknown[];
}

const EMPTY_LIST: readonly unknown[] = Object.freeze([]);

function parseJson(text: string | null | undefined): unknown {
  if (text == null || text === '') return undefined;
  // Most rows hold empty lists; they need no parse.
  if (text === '[]') return EMPTY_LIST;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function stringList(text: string | null | undefined): string[] {
  const v = parseJson(text);
  return Array.isArray(v) && v.length > 0 ? v.filter((x): x is string => typeof x === 'string') : [];
}

interface ResourceItem {
  mime?: unknown;
  mimeType?: unknown;
  isFolder?: unknown;
  type?: unknown;
  name?: unknown;
  fileName?: unknown;
  originalName?: unknown;
}

/** Resource entries that stand for a folder do not count as attachments. */
export function isFolderResource(r: unknown): boolean {
  if (!r || typeof r !== 'object') return true;
  const item = r as ResourceItem;
  return item.isFolder === true || item.type === 'folder';
}

export function resourceName(r: unknown): string {
  const item = (r ?? {}) as ResourceItem;
  for (const v of [item.originalName, item.name, item.fileName]) if (typeof v === 'string' && v !== '') return v;
  return '';
}

function resourceCounts(list: unknown[] | undefined): { files: number; images: number } {
  let files = 0;
  let images = 0;
  for (const r of list ?? []) {
    if (isFolderResource(r)) continue;
    const item = r as ResourceItem;
    const mime = typeof item.mime === 'string' ? item.mime : typeof item.mimeType === 'string' ? item.mimeType : '';
    if (mime.startsWith('image/')) images++;
    else files++;
  }
  return { files, images };
}

// Two- and three-digit texts made once, not twice per note.
const TWO_DIGITS = Array.from({ length: 100 }, (_, n) => String(n).padStart(2, '0'));
const THREE_DIGITS = Array.from({ length: 1000 }, (_, n) => String(n).padStart(3, '0'));
const pad2 = (n: number) => TWO_DIGITS[n] ?? String(n);
const pad3 = (n: number) => THREE_DIGITS[n]!;
/** Times at and above this are years past 9999, which `Date` writes in another form. */
const FIXED_WIDTH_END = 253402300800000;
const isFixedWidthMs = (ms: number) => Number.isInteger(ms) && ms >= 0 && ms < FIXED_WIDTH_END;
// Notes made on the same day in a row are common: the date part (with its "T") of the last day is kept.
let lastDay = -1;
let lastDayText = '';

/**
 * The ISO 8601 UTC text of a millisecond time, as `Date#toISOString` writes it. Loading a
 * large notebook makes two per note, so years 1970 to 9999 are written by arithmetic
 * (days to civil date); other values go through `Date`.
 */
export function isoFromMs(ms: number): string {
  if (!isFixedWidthMs(ms)) {
    const d = new Date(ms);
    return Number.isNaN(d.getTime()) ? '' : d.toISOString();
  }
  const days = Math.floor(ms / 86400000);
  const rest = ms - days * 86400000;
  if (days !== lastDay) {
    lastDayText = `${civilDate(days)}T`;
    lastDay = days;
  }
  const second = Math.floor(rest / 1000);
  return lastDayText + clockText(second) + '.' + pad3(rest - second * 1000) + 'Z';
}

// "HH:MM:SS" of each second of the day, made when first asked for; the table is filled with
// empty texts up front so that it stays a plain array.
let clockTexts: string[] | null = null;
function clockText(second: number): string {
  clockTexts ??= new Array<string>(86400).fill('');
  let text = clockTexts[second]!;
  if (text === '') {
    const h = Math.floor(second / 3600);
    const m = Math.floor((second - h * 3600) / 60);
    text = clockTexts[second] = `${pad2(h)}:${pad2(m)}:${pad2(second - h * 3600 - m * 60)}`;
  }
  return text;
}

/** "YYYY-MM-DD" of a day count since 1970-01-01 (days to civil date). */
function civilDate(days: number): string {
  const z = days + 719468;
  const era = Math.floor(z / 146097);
  const doe = z - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const day = doy - Math.floor((153 * mp + 2) / 5) + 1;
  const month = mp < 10 ? mp + 3 : mp - 9;
  const year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return `${year}-${pad2(month)}-${pad2(day)}`;
}

const iso = isoFromMs;

export interface EntryNotebook {
  id: string;
  path: string;
  isEncrypted?: boolean;
}

// The folder of the last shard asked for: a notebook's notes share a few.
let lastShard = { notebookPath: '', shardNum: 0, folder: '' };
function shardFolder(notebookPath: string, shardNum: number): string {
  if (lastShard.shardNum !== shardNum || lastShard.notebookPath !== notebookPath)
    lastShard = { notebookPath, shardNum, folder: `${notebookPath}/shard_${String(shardNum).padStart(4, '0')}` };
  return lastShard.folder;
}

export function noteEntryFromMeta(m: NoteMeta, nb: EntryNotebook): NoteEntry {
  const shardNum = typeof m.shard_num === 'number' && m.shard_num > 0 ? m.shard_num : 1;
  const path = `${shardFolder(nb.path, shardNum)}/${m.id}`;
  const res = parseJson(m.encrypted_resources);
  const encryptedResources = m.encrypted_resources == null ? undefined : Array.isArray(res) ? res : [];
  const folders = parseJson(m.encrypted_resource_folders);
  const facets = parseJson(m.facet_values);
  const e: NoteEntry = {
    id: m.id,
    notebookId: nb.id,
    title: m.title ?? '',
    content: '',
    preview: m.preview ?? '',
    path,
    notePath: `${path}/._data/note.note`,
    tags: stringList(m.tags),
    theme: m.theme ?? '',
    isPinned: m.is_pinned === true,
    createdAt: iso(m.created_at),
    updatedAt: iso(m.updated_at),
    createdAtMs: m.created_at,
    resources: resourceCounts(encryptedResources),
    isEncrypted: nb.isEncrypted === true,
    memberFolioIds: stringList(m.member_folio_ids),
    shardNum,
  };
  if (m.thumbnail_src) e.thumbnailSrc = m.thumbnail_src;
  if (m.thumbnail_resource_id) e.thumbnailResourceId = m.thumbnail_resource_id;
  if (m.thumbnail_mime) e.thumbnailMime = m.thumbnail_mime;
  if (m.thumbnail_explicit) e.thumbnailExplicit = true;
  if (m.line_spacing === 'tight' || m.line_spacing === 'compact' || m.line_spacing === 'standard' || m.line_spacing === 'relaxed')
    e.lineSpacing = m.line_spacing;
  if (m.is_liked) e.isLiked = true;
  if (m.is_bookmarked) e.isBookmarked = true;
  if (m.label_ids != null) e.labelIds = parseJson(m.label_ids) ?? m.label_ids;
  if (facets && typeof facets === 'object' && !Array.isArray(facets)) e.facetValues = facets as Record<string, string>;
  if (m.diary_pinned_at != null) e.diaryPinnedAt = m.diary_pinned_at;
  if (m.scheduled_at != null) e.scheduledAt = m.scheduled_at;
  if (encryptedResources) e.encryptedResources = encryptedResources;
  if (m.encrypted_resource_folders != null) e.encryptedResourceFolders = Array.isArray(folders) ? folders : [];
  return e;
}

export interface LoadNotesOptions extends KeyContext {
  limit?: number | null;
  offset?: number | null;
  orderBy?: 'created' | null;
  ids?: string[] | null;
  deriveThumbnails?: boolean;
  isEncrypted?: boolean;
  /** The pass over the per-note information files is not the list's; these are accepted and dropped. */
  skipNoteinfo?: boolean;
  deferNoteinfoBackfill?: boolean;
}

/** Newest creation first; later pages are appended in this order. */
export function byCreatedDesc(a: NoteEntry, b: NoteEntry): number {
  return a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0;
}

export async function loadNotesFromDb(notebookPath: string, notebookId: string, options: LoadNotesOptions = {}): Promise<NoteEntry[]> {
  const { isEncrypted, deriveThumbnails = true, skipNoteinfo: _skip, deferNoteinfoBackfill: _defer, ...rest } = options;
  const rows = await notesDbLoadAllMeta(notebookPath, { ...rest, deriveThumbnails });
  return entriesFromRows(rows, { id: notebookId, path: notebookPath, isEncrypted: isEncrypted === true });
}

/** Entries of the live rows, newest created first. */
export function entriesFromRows(rows: readonly NoteMeta[], nb: EntryNotebook): NoteEntry[] {
  const out: NoteEntry[] = [];
  let fixedWidth = true;
  for (const r of rows) {
    if (r.trashed_at != null) continue;
    const e = noteEntryFromMeta(r, nb);
    if (fixedWidth && !isFixedWidthMs(e.createdAtMs!)) fixedWidth = false;
    out.push(e);
  }
  // Texts of one width order as their times do, so the numbers give the same (stable) order
  // without comparing 50,000 strings; any other time falls back to the texts.
  return fixedWidth ? out.sort((a, b) => b.createdAtMs! - a.createdAtMs!) : out.sort(byCreatedDesc);
}
