// The folio and facet mirror documents as values: entries built from database rows, the
// byte-stable serialisation, the tolerant readers, the parent rule for folios written back
// from a mirror, and the last-writer choice between a row and a mirror entry. No I/O here.

import { compareCodePoints } from '../client/mirrorDocs';
import type { FacetDefinitionRow, FolioRow, Millis } from '../client/records';

export const FOLIO_INDEX_FILE = '.folioindex';
export const FOLIO_INDEX_BAK_FILE = '.folioindex.bak';
export const FACET_INDEX_FILE = '.facetindex';
export const FACET_INDEX_BAK_FILE = '.facetindex.bak';
export const FOLIO_MIRROR_VERSION = 1;
export const FOLIO_MIRROR_VERSION_V2 = 2;
export const FACET_MIRROR_VERSION = 1;
/** How far up a folio's parents are followed before the chain counts as broken. */
export const FOLIO_TRASH_ANCESTOR_SCAN_DEPTH = 32;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const compareUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// ---- Folio entries

/** A mirror entry holds a row's columns but the sealed ones, its name and emoji in plain text. */
export type FolioMirrorEntry = Omit<
  FolioRow,
  'encrypted_name_nonce' | 'encrypted_name_ciphertext' | 'encrypted_emoji_nonce' | 'encrypted_emoji_ciphertext'
>;

const orNull = (v: string | null | undefined) => (v === undefined || v === null || v === '' ? null : v);

export function folioEntryOf(row: FolioMirrorEntry, notebookId: string | null): FolioMirrorEntry {
  return {
    id: row.id,
    notebook_id: row.notebook_id || notebookId || '',
    name: row.name,
    parent_id: row.parent_id ?? null,
    emoji: orNull(row.emoji),
    color: row.color ?? null,
    pinned_note_ids: row.pinned_note_ids ?? null,
    sort_order: Number.isFinite(row.sort_order) ? row.sort_order : 0,
    created_at: row.created_at ?? '',
    updated_at: row.updated_at ?? '',
    view_mode: row.view_mode ?? null,
    sort_mode: row.sort_mode ?? null,
    trashed_at: typeof row.trashed_at === 'number' && Number.isFinite(row.trashed_at) ? Math.trunc(row.trashed_at) : null,
  };
}

const bySortOrderThenId = (a: { id: string; order: number }, b: { id: string; order: number }) =>
  a.order - b.order || compareUnits(a.id, b.id);

export function serialiseFolioMirror(entries: readonly FolioMirrorEntry[]): string {
  const folios = [...entries].sort((a, b) => bySortOrderThenId({ id: a.id, order: a.sort_order }, { id: b.id, order: b.sort_order }));
  return JSON.stringify({ version: FOLIO_MIRROR_VERSION, folios }, null, 2);
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const optText = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
const finite = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The entries of a list field; null when the document is not an object with that array. */
function entriesOf(doc: unknown, field: string): Obj[] | null {
  if (!isObj(doc) || !Array.isArray(doc[field])) return null;
  const seen = new Set<string>();
  const out: Obj[] = [];
  for (const raw of doc[field] as unknown[]) {
    if (!isObj(raw) || typeof raw.id !== 'string' || raw.id === '' || seen.has(raw.id)) continue;
    seen.add(raw.id);
    out.push(raw);
  }
  return out;
}

/** Reads the folio entries of a parsed document (version 1 or 2); null when it has no list. */
export function readFolioEntries(doc: unknown): FolioMirrorEntry[] | null {
  const list = entriesOf(doc, 'folios');
  return (
    list?.map((e) => ({
      id: e.id as string,
      notebook_id: text(e.notebook_id),
      name: text(e.name),
      parent_id: optText(e.parent_id),
      emoji: optText(e.emoji),
      color: optText(e.color),
      pinned_note_ids: typeof e.pinned_note_ids === 'string' ? e.pinned_note_ids : null,
      sort_order: finite(e.sort_order),
      created_at: text(e.created_at),
      updated_at: text(e.updated_at),
      view_mode: optText(e.view_mode),
      sort_mode: optText(e.sort_mode),
      trashed_at: typeof e.trashed_at === 'number' && Number.isFinite(e.trashed_at) ? Math.trunc(e.trashed_at) : null,
    })) ?? null
  );
}

/** Parses a text into its folio entries; null when it is not JSON or not such a document. */
export function parseFolioMirror(textOf: string): FolioMirrorEntry[] | null {
  try {
    return readFolioEntries(JSON.parse(textOf));
  } catch {
    return null;
  }
}

/** The pinned note ids of a mirror entry's JSON text; undefined when none or unreadable. */
export function pinnedIdsOf(json: string | null): string[] | undefined {
  if (!json) return undefined;
  try {
    const v: unknown = JSON.parse(json);
    if (!Array.isArray(v)) return undefined;
    const ids = v.filter((x): x is string => typeof x === 'string');
    return ids.length > 0 ? ids : undefined;
  } catch {
    return undefined;
  }
}

// ---- Facet entries

export interface FacetMirrorEntry {
  id: string;
  name: string;
  options: string[];
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
}

/** The option texts of a row's JSON text; [] when it is not an array. */
export function optionsOf(json: string): string[] {
  try {
    const v: unknown = JSON.parse(json);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function facetEntryOf(row: FacetDefinitionRow): FacetMirrorEntry {
  return {
    id: row.id,
    name: row.name,
    options: optionsOf(row.options),
    sortOrder: finite(row.sort_order),
    createdAt: row.created_at ?? '',
    updatedAt: row.updated_at ?? '',
  };
}

export function serialiseFacetMirror(entries: readonly FacetMirrorEntry[]): string {
  const facets = [...entries].sort((a, b) => bySortOrderThenId({ id: a.id, order: a.sortOrder }, { id: b.id, order: b.sortOrder }));
  return JSON.stringify({ version: FACET_MIRROR_VERSION, facets }, null, 2);
}

export function readFacetEntries(doc: unknown): FacetMirrorEntry[] | null {
  const list = entriesOf(doc, 'facets');
  return (
    list?.map((e) => ({
      id: e.id as string,
      name: text(e.name),
      options: Array.isArray(e.options) ? e.options.filter((x): x is string => typeof x === 'string') : [],
      sortOrder: finite(e.sortOrder),
      createdAt: text(e.createdAt),
      updatedAt: text(e.updatedAt),
    })) ?? null
  );
}

export function parseFacetMirror(textOf: string): FacetMirrorEntry[] | null {
  try {
    return readFacetEntries(JSON.parse(textOf));
  } catch {
    return null;
  }
}

/** The document's `version` when it is a number above `max`. */
export function isFutureVersion(textOf: string, max: number): boolean {
  try {
    const v: unknown = JSON.parse(textOf);
    return isObj(v) && typeof v.version === 'number' && v.version > max;
  } catch {
    return false;
  }
}

// ---- Parents

/**
 * The parent a folio may keep when written back: null when it has none, names itself, or
 * leads (within the walk limit) to a missing folio or round in a circle.
 */
export function safeParentOf(folioId: string, parentId: string | null, parents: ReadonlyMap<string, string | null>): string | null {
  if (parentId === null || parentId === folioId || !parents.has(parentId)) return null;
  const met = new Set([folioId]);
  let at: string | null = parentId;
  for (let steps = 0; at !== null; steps++) {
    if (met.has(at) || steps > FOLIO_TRASH_ANCESTOR_SCAN_DEPTH || !parents.has(at)) return null;
    met.add(at);
    at = parents.get(at) ?? null;
  }
  return parentId;
}

// ---- Last writer wins

/** Two ISO texts as times: an unreadable or missing one is older than any readable one. */
export function compareTimes(a: string | null | undefined, b: string | null | undefined): number {
  const ta = a ? Date.parse(a) : NaN;
  const tb = b ? Date.parse(b) : NaN;
  if (Number.isNaN(ta) || Number.isNaN(tb)) return Number.isNaN(ta) === Number.isNaN(tb) ? 0 : Number.isNaN(ta) ? -1 : 1;
  return Math.sign(ta - tb);
}

export interface FolioValues {
  name: string;
  parent_id: string | null;
  emoji: string | null;
  color: string | null;
  sort_order: number;
  updated_at: string;
  trashed_at: Millis | null;
}

const greater = (a: string | null, b: string | null) => (compareCodePoints(a ?? '', b ?? '') >= 0 ? a : b);
const later = (a: Millis | null, b: Millis | null) => (a === null ? b : b === null ? a : Math.max(a, b));

/** The values a folio ends with: the newer side's, or on equal times a fixed pick per field. */
export function chooseFolioValues(row: FolioValues, mirror: FolioValues): FolioValues | null {
  const order = compareTimes(mirror.updated_at, row.updated_at);
  if (order < 0) return null;
  if (order > 0) return { ...mirror };
  return {
    name: greater(row.name, mirror.name) ?? '',
    parent_id: orNull(greater(row.parent_id, mirror.parent_id)),
    emoji: orNull(greater(row.emoji, mirror.emoji)),
    color: orNull(greater(row.color, mirror.color)),
    sort_order: Math.max(row.sort_order, mirror.sort_order),
    updated_at: row.updated_at,
    trashed_at: later(row.trashed_at, mirror.trashed_at),
  };
}
