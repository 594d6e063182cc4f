// Hashtags are plain "#name" text in a body; nothing marks them up in the stored HTML.

const TAG_CHAR = 'A-Za-z0-9_\\u3040-\\u309F\\u30A0-\\u30FF\\u4E00-\\u9FFF\\uF900-\\uFAFF';
export const HASHTAG = new RegExp(`#([${TAG_CHAR}][${TAG_CHAR}-]*)`, 'g');
const CODE_ELEMENTS = /<(pre|code)\b[^>]*>[\s\S]*?<\/\1\s*>/gi;
const BLOCK_ENDS = /<\/(?:p|h[1-6]|li|div|tr|td|th|blockquote)\s*>/gi;
const ANY_TAG = /<[^>]*>/g;

// Text that holds a "#" but no hashtag: addresses (their fragments), character references
// ("&#38;") and colours after a property's colon ("color: #ffaaaa").
const NOT_WORDS =
  /\b[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s<>"]*|\bwww\.[^\s<>"]*|&#x?[0-9A-Fa-f]+;|:\s*#(?:[0-9A-Fa-f]{8}|[0-9A-Fa-f]{6}|[0-9A-Fa-f]{3,4})(?![A-Za-z0-9_-])/g;

/** The distinct hashtag names of a text, in order of first appearance. */
export function hashtagsInText(text: string): string[] {
  const seen = new Set<string>();
  for (const m of text.replace(NOT_WORDS, ' ').matchAll(HASHTAG)) seen.add(m[1]);
  return [...seen];
}

/** The distinct hashtag names of stored note HTML; code and preformatted text hold none. */
export function extractHashtags(html: string): string[] {
  const text = html.replace(CODE_ELEMENTS, ' ').replace(BLOCK_ENDS, ' ').replace(ANY_TAG, '');
  return hashtagsInText(text);
}

export function isValidTagName(name: string): boolean {
  const found = extractHashtags(`#${name}`);
  return found.length === 1 && found[0] === name;
}

/** A typed hashtag ending at the caret: its name and where the "#" starts in `before`. */
export function hashtagAtCaret(before: string, after: string): { name: string; start: number; end: number } | null {
  const m = new RegExp(`#([${TAG_CHAR}][${TAG_CHAR}-]*)$`).exec(before);
  if (!m) return null;
  const rest = new RegExp(`^[${TAG_CHAR}-]*`).exec(after)?.[0] ?? '';
  return { name: m[1] + rest, start: m.index, end: before.length + rest.length };
}

/**
 * Up to 8 tags of the notebook for a typed name: those containing it (case ignored), valid
 * and not on the note, exact first, then equal ignoring case, then prefix, then the rest;
 * ties by more notes, then by name.
 */
export function rankTagSuggestions(typed: string, counts: ReadonlyMap<string, number>, onNote: readonly string[]): string[] {
  const q = typed.toLowerCase();
  const rank = (t: string) => (t === typed ? 0 : t.toLowerCase() === q ? 1 : t.toLowerCase().startsWith(q) ? 2 : 3);
  return [...counts.keys()]
    .filter((t) => t.toLowerCase().includes(q) && isValidTagName(t) && !onNote.includes(t))
    .sort((a, b) => rank(a) - rank(b) || (counts.get(b) ?? 0) - (counts.get(a) ?? 0) || (a < b ? -1 : a > b ? 1 : 0))
    .slice(0, 8);
}

/** The tag adder's list: the notebook's tags containing the text (case ignored), most used first. */
export function tagAdderEntries(text: string, counts: ReadonlyMap<string, number>): string[] {
  const q = text.trim().toLowerCase();
  return [...counts.keys()]
    .filter((t) => t.toLowerCase().includes(q))
    .sort((a, b) => (counts.get(b) ?? 0) - (counts.get(a) ?? 0) || (a < b ? -1 : a > b ? 1 : 0));
}

/** A tag typed into the adder: each run of white space becomes "_". */
export const typedTagName = (text: string) => text.trim().replace(/\s+/g, '_');
