// Tags and facets as the sidebar shows them: the tag list counted from the loaded notes, the
// managers' sort orders, and the rewrite of a renamed tag's hashtags in stored note HTML
// (text only, never inside code or preformatted text).

export interface TagItem {
  id: string;
  name: string;
  noteCount: number;
}

export type SortDir = 'asc' | 'desc';

/** One entry per distinct tag of the given notes; each note counts once per tag. */
export function deriveTags(notes: readonly { tags: readonly string[] }[]): TagItem[] {
  const counts = new Map<string, number>();
  for (const n of notes) for (const tag of new Set(n.tags)) counts.set(tag, (counts.get(tag) ?? 0) + 1);
  return [...counts].map(([tag, noteCount]) => ({ id: tag, name: tag, noteCount }));
}

const byName = new Intl.Collator(undefined, { numeric: true }).compare;
const sign = (dir: SortDir) => (dir === 'desc' ? -1 : 1);

export function sortTags(tags: readonly TagItem[], key: string, dir: SortDir): TagItem[] {
  const cmp =
    key === 'name'
      ? (a: TagItem, b: TagItem) => byName(a.name, b.name)
      : (a: TagItem, b: TagItem) => a.noteCount - b.noteCount || byName(a.name, b.name);
  return [...tags].sort((a, b) => sign(dir) * cmp(a, b));
}

export interface FacetDefinition {
  id: string;
  name: string;
  options: string[];
}

export function sortFacets<F extends FacetDefinition>(facets: readonly F[], key: string, dir: SortDir): F[] {
  const cmp =
    key === 'options'
      ? (a: F, b: F) => a.options.length - b.options.length || byName(a.name, b.name)
      : (a: F, b: F) => byName(a.name, b.name);
  return [...facets].sort((a, b) => sign(dir) * cmp(a, b));
}

/** Case-insensitive substring filter of the managers. */
export const matchesFilter = (name: string, filter: string) =>
  filter.trim() === '' || name.toLocaleLowerCase().includes(filter.trim().toLocaleLowerCase());

// What may continue a hashtag: a following one of these makes it a longer tag.
const HASHTAG_CHAR = '\\p{L}\\p{N}_\\u3040-\\u309F\\u30A0-\\u30FF\\u4E00-\\u9FFF\\uF900-\\uFAFF\\-';
const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const escapeHtmlText = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Tags, comments and the text between them.
const TOKEN = /<!--[\s\S]*?-->|<\/?([a-zA-Z][a-zA-Z0-9-]*)\b[^>]*>|[^<]+|</g;
const SHELTERED = new Set(['pre', 'code']);

/**
 * The HTML with every hashtag "#" + `oldTag` that no hashtag character follows rewritten to
 * "#" + `newTag`, except inside `pre` and `code` elements. Returns the input itself when
 * nothing changed.
 */
export function rewriteHashtags(html: string, oldTag: string, newTag: string): string {
  if (oldTag === '' || !html.includes('#')) return html;
  const pattern = new RegExp(`#${escapeRegExp(escapeHtmlText(oldTag))}(?![${HASHTAG_CHAR}])`, 'gu');
  const replacement = `#${escapeHtmlText(newTag)}`.replace(/\$/g, '$$$$');
  let depth = 0;
  let changed = false;
  let out = '';
  for (const m of html.matchAll(TOKEN)) {
    const token = m[0];
    const name = m[1]?.toLowerCase();
    if (name !== undefined) {
      if (SHELTERED.has(name) && !token.endsWith('/>')) depth = Math.max(0, depth + (token.startsWith('</') ? -1 : 1));
      out += token;
    } else if (depth === 0 && token[0] !== '<' && token.includes('#')) {
      const next = token.replace(pattern, replacement);
      if (next !== token) changed = true;
      out += next;
    } else out += token;
  }
  return changed ? out : html;
}

/** A tag list with `oldTag` replaced by `newTag` (kept once). */
export function renamedTagList(tags: readonly string[], oldTag: string, newTag: string): string[] {
  const out: string[] = [];
  for (const t of tags) {
    const v = t === oldTag ? newTag : t;
    if (!out.includes(v)) out.push(v);
  }
  return out;
}
