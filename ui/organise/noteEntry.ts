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
  lineSpacing?: 'compact' | 'standard' | 'relaxed';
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

const pad2 = (n: number) => (n < 10 ? `0${n}` : `${n}`);
const pad3 = (n: number) => (n < 10 ? `00${n}` : n < 100 ? `0${n}` : `${n}`);

/**
 * The ISO 8601 UTC text of a millisecond time, as `Date#toISOString` writes it. Loading a
 * large notebook makes two per note, so years 1970 to 9999 are written by arithmetic
 * (days to civil date); other values go through `Date`.
 */
export function isoFromMs(ms: number): string {
  if (!Number.isInteger(ms) || ms < 0 || ms >= 253402300800000) {
    const d = new Date(ms);
    return Number.isNaN(d.getTime()) ? '' : d.toISOString();
  }
  const days = Math.floor(ms / 86400000);
  let rest = ms - days * 86400000;
  const z = days + 719468;
  const era = Math.floor(z / 146097);
  const doe = z - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const day = doy - Math.floor((153 * mp + 2) / 5) + 1;
  const month = mp < 10 ? mp + 3 : mp - 9;
  const year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const h = Math.floor(rest / 3600000);
  rest -= h * 3600000;
  const m = Math.floor(rest / 60000);
  rest -= m * 60000;
  const sec = Math.floor(rest / 1000);
  return `${year}-${pad2(month)}-${pad2(day)}T${pad2(h)}:${pad2(m)}:${pad2(sec)}.${pad3(rest - sec * 1000)}Z`;
}

const iso = isoFromMs;

export interface EntryNotebook {
  id: string;
  path: string;
  isEncrypted?: boolean;
}

export function noteEntryFromMeta(m: NoteMeta, nb: EntryNotebook): NoteEntry {
  const shardNum = typeof m.shard_num === 'number' && m.shard_num > 0 ? m.shard_num : 1;
  const path = `${nb.path}/shard_${String(shardNum).padStart(4, '0')}/${m.id}`;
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
  if (m.line_spacing === 'compact' || m.line_spacing === 'standard' || m.line_spacing === 'relaxed') e.lineSpacing = m.line_spacing;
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
  return rows.filter((r) => r.trashed_at == null).map((r) => noteEntryFromMeta(r, nb)).sort(byCreatedDesc);
}
