// Hashtags are plain "#name" text in a body; nothing marks them up in the stored HTML.

const TAG_CHAR = 'A-Za-z0-9_\\u3040-\\u309F\\u30A0-\\u30FF\\u4E00-\\u9FFF\\uF900-\\uFAFF';
export const HASHTAG = new RegExp(`#([${TAG_CHAR}][${TAG_CHAR}-]*)`, 'g');
const CODE_ELEMENTS = /<(pre|code)\b[^>]*>[\s\S]*?<\/\1\s*>/gi;
const BLOCK_ENDS = /<\/(?:p|h[1-6]|li|div|tr|td|th|blockquote)\s*>/gi;
const ANY_TAG = /<[^>]*>/g;

/** The distinct hashtag names of a text, in order of first appearance. */
export function hashtagsInText(text: string): string[] {
  const seen = new Set<string>();
  for (const m of text.matchAll(HASHTAG)) seen.add(m[1]);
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
