// The rules behind the note information panel that need no screen: which sections are open,
// the outline of a body, the texts of the two times, and the manual order of backlinks.

import { localDateTime } from '../client/dates';
import type { CustomOrderRank } from '../client/records';
import type { Translate } from '../i18n/translator';

export const INFO_SECTIONS = ['toc', 'folio', 'facets', 'tags', 'info', 'backlinks'] as const;
export type InfoSection = (typeof INFO_SECTIONS)[number];

export const OPEN_SECTIONS_KEY = 'quillmar_info_open_tabs';
export const DEFAULT_OPEN_SECTIONS: readonly InfoSection[] = ['info', 'toc'];

const isSection = (v: unknown): v is InfoSection => typeof v === 'string' && (INFO_SECTIONS as readonly string[]).includes(v);

/** The stored open set; a missing key, bad JSON or a value that is not a list gives the default. */
export function readOpenSections(storage: Pick<Storage, 'getItem'> | null): InfoSection[] {
  const inRailOrder = (list: readonly unknown[]) => INFO_SECTIONS.filter((s) => list.some((x) => isSection(x) && x === s));
  try {
    const text = storage?.getItem(OPEN_SECTIONS_KEY);
    const v: unknown = text == null ? null : JSON.parse(text);
    return inRailOrder(Array.isArray(v) ? v : DEFAULT_OPEN_SECTIONS);
  } catch {
    return inRailOrder(DEFAULT_OPEN_SECTIONS);
  }
}

export function writeOpenSections(storage: Pick<Storage, 'setItem'> | null, open: readonly InfoSection[]): void {
  try {
    storage?.setItem(OPEN_SECTIONS_KEY, JSON.stringify(INFO_SECTIONS.filter((s) => open.includes(s))));
  } catch {
    // storage may be unavailable; the choice then lasts for this window only
  }
}

export const toggleSection = (open: readonly InfoSection[], s: InfoSection): InfoSection[] =>
  open.includes(s) ? open.filter((x) => x !== s) : INFO_SECTIONS.filter((x) => x === s || open.includes(x));

export const TITLE_PREVIEW_LIMIT = 50;

/** A note's name in the panel: its title, else its preview's first line (cut), else null. */
export function displayTitleOf(note: { title?: string | null; preview?: string | null }): string | null {
  const title = (note.title ?? '').trim();
  if (title !== '') return title;
  const line = (note.preview ?? '').split(/\r?\n/)[0]!.trim();
  if (line === '') return null;
  const chars = Array.from(line);
  return chars.length > TITLE_PREVIEW_LIMIT ? `${chars.slice(0, TITLE_PREVIEW_LIMIT).join('')}…` : line;
}

export interface OutlineEntry {
  level: number;
  text: string;
  /** The heading's place among all headings of the body, for scrolling to it. */
  index: number;
  indent: number;
}

/**
 * The headings of a stored body (all six levels, or those `selector` names) that have text,
 * each indented against the smallest level present.
 */
export function outlineOf(html: string, selector = 'h1, h2, h3, h4, h5, h6'): OutlineEntry[] {
  if (!html) return [];
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const found: Omit<OutlineEntry, 'indent'>[] = [];
  doc.body.querySelectorAll(selector).forEach((h, index) => {
    const text = (h.textContent ?? '').trim();
    if (text !== '') found.push({ level: Number(h.tagName.slice(1)), text, index });
  });
  const top = Math.min(...found.map((h) => h.level));
  return found.map((h) => ({ ...h, indent: (h.level - top) * 10 + 10 }));
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Local time as YYYY/MM/DD HH:MM; the text as given when it is not a time. */
export const absoluteTime = (iso: string): string => localDateTime(iso);

/** The value of a local date-time field for a stored time ("" when it is not a time). */
export function localFieldValue(iso: string): string {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return '';
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The ISO form of a local date-time field's value, or null when it holds none. */
export function isoFromLocalField(value: string): string | null {
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/.test(value)) return null;
  const t = new Date(value).getTime();
  return Number.isNaN(t) ? null : new Date(t).toISOString();
}

export type RelativeTime =
  | { key: 'time.just_now' | 'time.yesterday' }
  | { key: 'time.minutes_ago' | 'time.hours_ago' | 'time.days_ago'; n: number }
  | { absolute: string };

/**
 * How long ago a time was, by whole seconds elapsed. A time ahead of the clock (an edited
 * update time, another machine's clock) is shown as itself rather than as "just now".
 */
export function relativeTime(iso: string, now: number): RelativeTime {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return { absolute: iso };
  const s = Math.floor((now - t) / 1000);
  if (s < 0) return { absolute: absoluteTime(iso) };
  if (s < 60) return { key: 'time.just_now' };
  if (s < 3600) return { key: 'time.minutes_ago', n: Math.floor(s / 60) };
  if (s < 86_400) return { key: 'time.hours_ago', n: Math.floor(s / 3600) };
  const days = Math.floor(s / 86_400);
  if (days === 1) return { key: 'time.yesterday' };
  if (days < 7) return { key: 'time.days_ago', n: days };
  return { absolute: absoluteTime(iso) };
}

/** How long ago a note was updated, in words (the absolute time past a week or ahead of the clock). */
export function relativeTimeText(iso: string, now: number, t: Translate): string {
  const rel = relativeTime(iso, now);
  return 'absolute' in rel ? rel.absolute : 'n' in rel ? t(rel.key, { n: rel.n }) : t(rel.key);
}

/** Code point order; a shorter id comes first when it is a prefix of the other. */
export function compareCodePoints(a: string, b: string): number {
  const x = Array.from(a);
  const y = Array.from(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = x[i]!.codePointAt(0)! - y[i]!.codePointAt(0)!;
    if (d !== 0) return d;
  }
  return x.length - y.length;
}

/** The saved order of a scope from its rank rows: by rank, ties by id, each id once. */
export function savedOrderFromRanks(ranks: readonly CustomOrderRank[]): string[] {
  const sorted = [...ranks].sort((a, b) => a.sort_order - b.sort_order || compareCodePoints(a.note_id, b.note_id));
  return [...new Set(sorted.map((r) => r.note_id))];
}

/** The shown order: saved ids that still link here, then the other backlinks in query order. */
export function backlinkDisplayOrder(saved: readonly string[], queryIds: readonly string[]): string[] {
  const linking = new Set(queryIds);
  const first = saved.filter((id) => linking.has(id));
  const placed = new Set(first);
  return [...first, ...queryIds.filter((id) => !placed.has(id))];
}

/**
 * The list to save after a reorder: saved ids that are not shown keep their slots, the
 * slots of shown ids take the new shown order, and shown ids not placed yet go last.
 */
export function mergeReorder(saved: readonly string[], shown: readonly string[], nextShown: readonly string[]): string[] {
  const visible = new Set(shown);
  const queue = [...nextShown];
  const out: string[] = [];
  for (const id of saved) {
    if (!visible.has(id)) out.push(id);
    else if (queue.length > 0) out.push(queue.shift()!);
  }
  out.push(...queue);
  return [...new Set(out)];
}

/** Moves `id` to `index` (counted among the other rows); null when nothing changes. */
export function movedOrder(order: readonly string[], id: string, index: number): string[] | null {
  const rest = order.filter((x) => x !== id);
  if (rest.length === order.length) return null;
  const at = Math.max(0, Math.min(index, rest.length));
  const next = [...rest.slice(0, at), id, ...rest.slice(at)];
  return next.every((x, i) => x === order[i]) ? null : next;
}

/** Where a dragged row lands: the number of other rows whose middle lies above the pointer. */
export function dropIndex(otherMidpoints: readonly number[], pointerY: number): number {
  return otherMidpoints.filter((m) => m < pointerY).length;
}
