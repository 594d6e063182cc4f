// Filtering, the orderings of the list, the custom-order merges and the drop rebuild.

import type { NoteEntry } from '../state/noteEntry';
import { isFolderResource, resourceName } from '../state/noteEntry';
import { randomUnit } from '../client/helpers';

export type SortMode =
  | 'newest'
  | 'oldest'
  | 'createdDesc'
  | 'createdAsc'
  | 'updatedDesc'
  | 'updatedAsc'
  | 'titleAsc'
  | 'titleDesc'
  | 'custom'
  | 'random';
export type ViewMode = 'thumbnail' | 'list-thumb' | 'list' | 'compact';
export const SORT_MODES: readonly SortMode[] = [
  'newest',
  'oldest',
  'createdDesc',
  'createdAsc',
  'updatedDesc',
  'updatedAsc',
  'titleAsc',
  'titleDesc',
  'custom',
  'random',
];
export const VIEW_MODES: readonly ViewMode[] = ['thumbnail', 'list-thumb', 'list', 'compact'];
export const DEFAULT_SORT: SortMode = 'newest';
export const DEFAULT_VIEW: ViewMode = 'list';

export const isSortMode = (v: unknown): v is SortMode => typeof v === 'string' && (SORT_MODES as readonly string[]).includes(v);
export const isViewMode = (v: unknown): v is ViewMode => typeof v === 'string' && (VIEW_MODES as readonly string[]).includes(v);

export function createdKey(e: NoteEntry): number {
  if (typeof e.createdAtMs === 'number') return e.createdAtMs;
  const t = Date.parse(e.createdAt);
  return Number.isNaN(t) ? 0 : t;
}

function updatedKey(e: NoteEntry): number {
  const t = Date.parse(e.updatedAt);
  return Number.isNaN(t) ? 0 : t;
}

/** The loaded body as plain words: tags become spaces. */
const bodyText = (html: string) => html.replace(/<[^>]*>/g, ' ');

export function attachmentNames(e: NoteEntry): string[] {
  return (e.encryptedResources ?? [])
    .filter((r) => !isFolderResource(r))
    .map(resourceName)
    .filter((n) => n !== '');
}

export interface FilterInput {
  folioId: string | null;
  query: string;
  searchScope: 'folio' | 'notebook';
}

export function filterEntries(notes: readonly NoteEntry[], f: FilterInput): NoteEntry[] {
  const q = f.query.trim().toLowerCase();
  let out = notes as NoteEntry[];
  if (f.folioId && (q === '' || f.searchScope === 'folio')) out = out.filter((e) => e.memberFolioIds.includes(f.folioId!));
  if (q !== '') {
    const has = (s: string) => s.toLowerCase().includes(q);
    out = out.filter(
      (e) => has(e.title) || has(e.preview) || (e.content !== '' && has(bodyText(e.content))) || attachmentNames(e).some(has),
    );
  }
  return out === notes ? [...out] : out;
}

/**
 * Puts `extra` ids among the `ordered` ones by creation time: each goes just before the first
 * ordered id that is not newer than it (on a tie the unordered one first); ordered ids keep
 * their relative order.
 */
export function mergeByCreationTime(ordered: readonly string[], extra: readonly string[], key: (id: string) => number): string[] {
  const rest = extra.map((id, i) => ({ id, k: key(id), i })).sort((a, b) => b.k - a.k || a.i - b.i);
  const out: string[] = [];
  let j = 0;
  for (const id of ordered) {
    const k = key(id);
    while (j < rest.length && rest[j]!.k >= k) out.push(rest[j++]!.id);
    out.push(id);
  }
  while (j < rest.length) out.push(rest[j++]!.id);
  return out;
}

/** The creation-time key over entries; an id without an entry counts as newest. */
export function creationKeyOf(entries: readonly NoteEntry[]): (id: string) => number {
  const byId = new Map(entries.map((e) => [e.id, createdKey(e)]));
  return (id) => byId.get(id) ?? Number.POSITIVE_INFINITY;
}

const collator = new Intl.Collator();

export interface SortContext {
  customOrder: readonly string[];
  randomOrder: readonly string[];
}

/** A stable sort of the filtered list; equal keys keep the filtered order. */
export function sortEntries(filtered: readonly NoteEntry[], mode: string, ctx: SortContext): NoteEntry[] {
  const list = [...filtered];
  switch (mode) {
    case 'newest':
    case 'createdDesc':
      return list.sort((a, b) => createdKey(b) - createdKey(a));
    case 'oldest':
    case 'createdAsc':
      return list.sort((a, b) => createdKey(a) - createdKey(b));
    case 'updatedDesc':
      return list.sort((a, b) => updatedKey(b) - updatedKey(a));
    case 'updatedAsc':
      return list.sort((a, b) => updatedKey(a) - updatedKey(b));
    case 'titleAsc':
      return list.sort((a, b) => collator.compare(a.title, b.title));
    case 'titleDesc':
      return list.sort((a, b) => collator.compare(b.title, a.title));
    case 'random': {
      const byId = new Map(list.map((e) => [e.id, e]));
      const seen = new Set<string>();
      const out: NoteEntry[] = [];
      for (const id of ctx.randomOrder) {
        const e = byId.get(id);
        if (e && !seen.has(id)) {
          seen.add(id);
          out.push(e);
        }
      }
      for (const e of list) if (!seen.has(e.id)) out.push(e);
      return out;
    }
    default: {
      const byId = new Map(list.map((e) => [e.id, e]));
      const inOrder = new Set<string>();
      const ordered: string[] = [];
      for (const id of ctx.customOrder) {
        if (byId.has(id) && !inOrder.has(id)) {
          inOrder.add(id);
          ordered.push(id);
        }
      }
      const extra = list.filter((e) => !inOrder.has(e.id)).map((e) => e.id);
      return mergeByCreationTime(ordered, extra, creationKeyOf(list)).map((id) => byId.get(id)!);
    }
  }
}

/** Pinned entries first, in sorted order (not pin order), then the rest. */
export function splitPinned(
  sorted: readonly NoteEntry[],
  pinnedIds: readonly string[],
): { pinned: readonly NoteEntry[]; rest: readonly NoteEntry[] } {
  // Without pins the sorted list is the rest as it is (no copy of a large list).
  if (pinnedIds.length === 0) return { pinned: [], rest: sorted };
  const pins = new Set(pinnedIds);
  const pinned: NoteEntry[] = [];
  const rest: NoteEntry[] = [];
  for (const e of sorted) (pins.has(e.id) ? pinned : rest).push(e);
  return { pinned, rest };
}

/**
 * The custom order after dropping `dragged` onto `target` (before it when `upper`). The shown
 * ids are moved among themselves; ids of the order that are not shown keep their places.
 * Null when nothing is to be saved.
 */
export function rebuildAfterDrop(
  customOrder: readonly string[],
  shownIds: readonly string[],
  dragged: string,
  target: string,
  upper: boolean,
): string[] | null {
  if (dragged === target || !shownIds.includes(dragged) || !shownIds.includes(target)) return null;
  let full: string[];
  if (customOrder.length === 0) full = [...shownIds];
  else {
    const known = new Set(customOrder);
    const missing = shownIds.filter((id) => !known.has(id));
    full = missing.length > 0 ? [...missing, ...customOrder] : [...customOrder];
  }
  const shown = shownIds.filter((id) => id !== dragged);
  const at = shown.indexOf(target) + (upper ? 0 : 1);
  shown.splice(at, 0, dragged);
  const shownSet = new Set(shownIds);
  // Every shown id must take exactly one place of the order.
  if (full.filter((id) => shownSet.has(id)).length !== shown.length) return null;
  let next = 0;
  const used = new Set<string>();
  const rebuilt = full.map((id) => {
    if (!shownSet.has(id) || next >= shown.length) return id;
    const n = shown[next++]!;
    used.add(n);
    return n;
  });
  if (next !== shown.length || used.size !== shown.length || rebuilt.length !== full.length) return null;
  return rebuilt;
}

/** The order with `targets` moved to the top or the bottom, in the targets' order. */
export function moveToEdge(base: readonly string[], targets: readonly string[], edge: 'top' | 'bottom'): string[] {
  const t = new Set(targets);
  const rest = base.filter((id) => !t.has(id));
  return edge === 'top' ? [...targets, ...rest] : [...rest, ...targets];
}

/** A uniform shuffle (Fisher–Yates), by default over the system's random source. */
export function shuffle<T>(items: readonly T[], random: () => number = randomUnit): T[] {
  const a = [...items];
  for (let i = a.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [a[i], a[j]] = [a[j]!, a[i]!];
  }
  return a;
}

/** Ids of filtered entries missing from the stored random order go in front of it. */
export function growRandomOrder(stored: readonly string[], filteredIds: readonly string[]): string[] | null {
  const known = new Set(stored);
  const fresh = filteredIds.filter((id) => !known.has(id));
  return fresh.length === 0 ? null : [...fresh, ...stored];
}

export function randomOrderKey(notebookId: string | null, folioId: string | null): string {
  if (folioId) return `noteListRandomOrder_folio_${folioId}`;
  if (notebookId) return `noteListRandomOrder_nb_${notebookId}`;
  return 'noteListRandomOrder';
}

export function readRandomOrder(storage: Pick<Storage, 'getItem'> | null, key: string): string[] {
  try {
    const v = JSON.parse(storage?.getItem(key) ?? '[]') as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

/** The title a row shows: the title, else the preview's first line, cut to `max`. */
export function noteDisplayTitle(e: Pick<NoteEntry, 'title' | 'preview'>, max: number): string {
  const base = e.title !== '' ? e.title : (e.preview.split('\n')[0] ?? '').trim();
  if (base === '') return ' ';
  const chars = [...base];
  return chars.length > max ? chars.slice(0, max).join('') + '…' : base;
}
