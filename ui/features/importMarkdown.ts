// The Markdown reader of the imports: the front matter, the title, the body read by a
// CommonMark parser with GitHub's tables and strike-through (and task items and the
// "![[name]]" embed form) into note HTML, the files it refers to, and its tags.

import markdownIt, { type MarkdownIt, type StateInline, type Token } from 'markdown-it';
import { extractHashtags } from '../editor/hashtags';
import { sanitizeNoteHtml } from '../editor/sanitize';
import { safeDecode } from '../storage/storedHtml';
import { fileNameOf, markdownDate, markdownMime, withoutExtension, type ImportedAttachment, type ImportedNote } from './importedNote';

export interface FrontMatter {
  /** Single values by lower-case key, quotes dropped. */
  values: Map<string, string>;
  /** Block lists ("- item" lines) by lower-case key. */
  lists: Map<string, string[]>;
  /** What follows the front matter. */
  body: string;
}

const KEY_LINE = /^([A-Za-z0-9_-]+)\s*:\s*(.*)$/;
/** A value without its quotes; a double-quoted one has its escapes undone ("\\"" and the like). */
const unquote = (s: string) => {
  const t = s.trim();
  if (t.length < 2 || !(t[0] === '"' || t[0] === "'") || t[t.length - 1] !== t[0]) return t;
  if (t[0] === '"' && t.includes('\\')) {
    try {
      return JSON.parse(t) as string;
    } catch {
      return t.slice(1, -1).replace(/\\(["\\])/g, '$1');
    }
  }
  return t.slice(1, -1);
};

/** The front matter of a file that starts with one, else the whole text as the body. */
export function parseFrontMatter(text: string): FrontMatter {
  const values = new Map<string, string>();
  const lists = new Map<string, string[]>();
  const lines = text.replace(/^\uFEFF/, '').split(/\r\n?|\n/);
  const end = lines[0]?.trim() === '---' ? lines.findIndex((l, i) => i > 0 && l.trim() === '---') : -1;
  if (end < 0) return { values, lists, body: text };
  let listKey: string | null = null;
  for (const line of lines.slice(1, end)) {
    const item = /^\s*-\s+(.*)$/.exec(line);
    if (item && listKey !== null) {
      lists.get(listKey)!.push(unquote(item[1]));
      continue;
    }
    const m = KEY_LINE.exec(line);
    if (!m) continue;
    const key = m[1].toLowerCase();
    const value = m[2].trim();
    listKey = value === '' ? key : null;
    if (listKey !== null) lists.set(key, []);
    else values.set(key, unquote(value));
  }
  return { values, lists, body: lines.slice(end + 1).join('\n') };
}

/** The tags of the front matter: an inline list, a block list or a single value. */
export function frontMatterTags(fm: FrontMatter): string[] {
  const block = fm.lists.get('tags');
  if (block) return block.filter((t) => t !== '');
  const raw = fm.values.get('tags');
  if (raw === undefined || raw === '') return [];
  const inline = /^\[(.*)\]$/.exec(raw.trim());
  const items = inline ? splitFlowItems(inline[1]) : [raw];
  return items.map(unquote).filter((t) => t !== '');
}

/** The items of an inline list's inside, split at the commas outside quoted items ("a,b" is one item). */
function splitFlowItems(inside: string): string[] {
  const items: string[] = [];
  let start = 0;
  let quote: string | null = null;
  for (let i = 0; i < inside.length; i++) {
    const c = inside[i];
    if (quote !== null) {
      if (c === '\\' && quote === '"') i++;
      else if (c === quote) quote = null;
    } else if ((c === '"' || c === "'") && inside.slice(start, i).trim() === '') {
      quote = c; // only an item's first character opens a quote: "don't" is a plain word
    } else if (c === ',') {
      items.push(inside.slice(start, i));
      start = i + 1;
    }
  }
  items.push(inside.slice(start));
  return items;
}

const firstValue = (fm: FrontMatter, keys: readonly string[]) => keys.map((k) => fm.values.get(k)).find((v) => v !== undefined && v !== '');

// Image references as the title rules see them: the standard form and the embed form.
const STANDARD_IMAGE = /!\[((?:\\.|[^\]\\])*)\]\(\s*(<[^>]*>|(?:\\.|[^()\s\\]|\((?:\\.|[^()\\])*\))*)(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g;
const EMBED_IMAGE = /!\[\[([^\]\n]+)\]\]/g;
const isAbsolute = (p: string) => p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p);

const HEADING = /^ {0,3}(#{1,6})\s+(.+?)(?:\s+#+)?\s*$/;
const SETEXT = /^ {0,3}(=+|-+)\s*$/;
const BLOCK_START = /^(?:#{1,6}\s|[-*+]\s|\d+[.)]\s|>|```|~~~|={3,}\s*$|-{3,}\s*$)/;
const imagesOf = (line: string) => [...line.matchAll(STANDARD_IMAGE), ...line.matchAll(EMBED_IMAGE)].map((m) => m[0]);
const withoutImages = (line: string) => line.replace(STANDARD_IMAGE, '').replace(EMBED_IMAGE, '');
const meaningful = (line: string) => withoutImages(line).trim() !== '';
const dropEmphasis = (s: string) => s.replace(/(\*{1,3}|_{1,2})(\S(?:.*?\S)?)\1/g, '$2');
const cleanTitle = (s: string) => dropEmphasis(withoutImages(s)).trim();
const comparable = (s: string) =>
  dropEmphasis(s.replace(/^#{1,6}\s+/, ''))
    .toLowerCase()
    .replace(/[^a-z0-9\u3040-\u9fff]/g, '');

/**
 * The title, and the lines left when `strip` takes the title's line out of the body (its
 * images stay). See the rules: front matter, a first heading (ATX or underlined), a short
 * file's last line, the file name.
 */
export function markdownTitle(
  lines: readonly string[],
  fileName: string,
  strip: boolean,
  frontTitle?: string,
): { title: string; lines: string[] } {
  const kept = [...lines];
  const takeOut = (i: number, count = 1) => {
    const images = imagesOf(kept[i]);
    if (images.length > 0) kept.splice(i, count, images.join(' '));
    else kept.splice(i, count);
  };
  if (frontTitle !== undefined && frontTitle !== '') return { title: frontTitle, lines: kept };
  const first = kept.findIndex(meaningful);
  const heading = first >= 0 ? HEADING.exec(kept[first]) : null;
  if (heading) {
    const title = cleanTitle(heading[2]);
    if (strip) takeOut(first);
    return { title, lines: kept };
  }
  // an underlined heading: a line of text over a line of "=" (or of "-")
  if (
    first >= 0 &&
    first + 1 < kept.length &&
    SETEXT.test(kept[first + 1]) &&
    /^ {0,3}\S/.test(kept[first]) &&
    !BLOCK_START.test(kept[first].trim())
  ) {
    const title = cleanTitle(kept[first]);
    if (strip) takeOut(first, 2);
    return { title, lines: kept };
  }
  const nonEmpty = kept.length - [...kept].reverse().findIndex((l) => l.trim() !== '');
  if (first >= 0 && nonEmpty <= 5) {
    let last = -1;
    for (let i = kept.length - 1; i >= 0; i--)
      if (meaningful(kept[i])) {
        last = i;
        break;
      }
    if (last >= 0 && !BLOCK_START.test(kept[last].trim()) && !/^ {4}|^\t/.test(kept[last])) {
      const title = cleanTitle(kept[last]);
      if (strip) takeOut(last);
      return { title, lines: kept };
    }
  }
  const base = withoutExtension(fileName, ['.markdown', '.md']);
  if (strip && first >= 0) {
    const name = comparable(base);
    if (name !== '' && comparable(withoutImages(kept[first])).startsWith(name)) takeOut(first);
  }
  return { title: base, lines: kept };
}

/** "![[name]]": an image by its name alone. */
function embedImage(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const at = state.pos;
  if (!src.startsWith('![[', at)) return false;
  const end = src.indexOf(']]', at + 3);
  const name = end < 0 ? '' : src.slice(at + 3, end);
  if (name.trim() === '' || name.includes('\n') || name.includes(']')) return false;
  if (!silent) {
    const token = state.push('image', 'img', 0);
    token.attrs = [
      ['src', name.trim()],
      ['alt', ''],
    ];
    token.children = [];
    token.content = name.trim();
    const text = new state.Token('text', '', 0);
    text.content = name.trim();
    token.children.push(text);
  }
  state.pos = end + 2;
  return true;
}

const TASK_MARK = /^\[([ xX])\]\s+/;

/** A bullet list whose every item starts with "[ ]" or "[x]" becomes a task list. */
function taskLists(tokens: Token[]): void {
  for (let i = 0; i < tokens.length; i++) {
    if (tokens[i].type !== 'bullet_list_open') continue;
    const level = tokens[i].level;
    const items: { open: Token; para: Token | null; inline: Token | null }[] = [];
    let j = i + 1;
    for (; j < tokens.length && !(tokens[j].type === 'bullet_list_close' && tokens[j].level === level); j++) {
      const t = tokens[j];
      if (t.type !== 'list_item_open' || t.level !== level + 1) continue;
      const para = tokens[j + 1]?.type === 'paragraph_open' ? tokens[j + 1] : null;
      items.push({ open: t, para, inline: para ? tokens[j + 2] : null });
    }
    if (items.length === 0 || !items.every((it) => it.inline && TASK_MARK.test(it.inline.content))) continue;
    tokens[i].attrSet('data-type', 'taskList');
    for (const it of items) {
      const inline = it.inline!;
      const mark = TASK_MARK.exec(inline.content)!;
      it.open.attrSet('data-type', 'taskItem');
      it.open.attrSet('data-checked', String(mark[1] !== ' '));
      inline.content = inline.content.slice(mark[0].length);
      const text = inline.children?.[0];
      if (text && text.type === 'text') text.content = text.content.replace(TASK_MARK, '');
      // a task item holds paragraphs, also in a tight list
      for (let k = tokens.indexOf(it.open) + 1; k < j && tokens[k].level > it.open.level; k++)
        if (tokens[k].type.startsWith('paragraph_') && tokens[k].level === it.open.level + 1) tokens[k].hidden = false;
    }
  }
}

/**
 * A list item that starts with another block (code, a quote, a heading, a rule, a list) gets
 * an empty first paragraph: a note's list item starts with one, and without it the editor
 * would move the block out of the list.
 */
function itemsStartWithParagraph(tokens: Token[], make: (type: string, tag: string, nesting: -1 | 0 | 1) => Token): void {
  for (let i = tokens.length - 2; i >= 0; i--) {
    const open = tokens[i];
    const next = tokens[i + 1];
    if (open.type !== 'list_item_open' || next.type === 'paragraph_open' || next.type === 'list_item_close') continue;
    const para = make('paragraph_open', 'p', 1);
    const inline = make('inline', '', 0);
    inline.children = [];
    const close = make('paragraph_close', 'p', -1);
    for (const t of [para, inline, close]) {
      t.level = open.level + 1;
      t.block = true;
    }
    inline.block = false;
    tokens.splice(i + 1, 0, para, inline, close);
  }
}

let reader: MarkdownIt | null = null;

/** The CommonMark reader with GitHub's tables and strike-through; raw HTML passes, for the sanitiser to judge. */
/**
 * Marks each list as written tight or loose (`data-tight`), from the paragraphs the parser
 * hides in a tight list, so that an export writes it back the same way. Runs before the task
 * items show their paragraphs.
 */
function listSpacing(tokens: Token[]): void {
  for (let i = 0; i < tokens.length; i++) {
    const open = tokens[i];
    if (open.type !== 'bullet_list_open' && open.type !== 'ordered_list_open') continue;
    const close = open.type.replace('_open', '_close');
    let tight = true;
    for (let j = i + 1; j < tokens.length && !(tokens[j].type === close && tokens[j].level === open.level); j++) {
      if (tokens[j].type === 'paragraph_open' && tokens[j].level === open.level + 2 && !tokens[j].hidden) tight = false;
    }
    open.attrSet('data-tight', String(tight));
  }
}

export function markdownReader(): MarkdownIt {
  if (reader) return reader;
  const md = markdownIt('default', { html: true, linkify: false, typographer: false });
  // every link is kept as written: the sanitiser decides what a note may carry
  md.validateLink = () => true;
  md.inline.ruler.before('image', 'embed_image', embedImage);
  md.core.ruler.push('list_spacing', (state) => listSpacing(state.tokens));
  md.core.ruler.push('task_lists', (state) => taskLists(state.tokens));
  md.core.ruler.push('items_start_with_paragraph', (state) =>
    itemsStartWithParagraph(state.tokens, (type, tag, nesting) => new state.Token(type, tag, nesting)),
  );
  // a line break inside a paragraph is a space in a note, as a browser shows it
  md.renderer.rules.softbreak = () => ' ';
  return (reader = md);
}

// Attributes of img and a elements in the rendered HTML (the parser's own and raw HTML alike).
const LOCAL_REF = /<(img|a)\b[^>]*>/gi;
const REF_ATTR = { img: /(\ssrc\s*=\s*)(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/i, a: /(\shref\s*=\s*)(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/i };
const entityText = (s: string) =>
  s
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
const DOCUMENT_LINK = /\.(?:md|markdown|html?)$/i;

/** Whether a reference names a file beside the Markdown file (no address of the web, no anchor). */
const isLocalFile = (path: string) =>
  path !== '' && !path.startsWith('#') && (/^file:/i.test(path) || /^[A-Za-z]:[\\/]/.test(path) || !/^[A-Za-z][A-Za-z0-9+.-]*:/.test(path));
const attrValue = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/**
 * The files the HTML refers to (images, and links to files that are not documents), once
 * each; relative paths are taken from `folder`. Each reference in the HTML is pointed at its
 * file's path, so that the writer finds it there.
 */
export function localReferences(html: string, folder: string): { html: string; attachments: ImportedAttachment[] } {
  const byPath = new Map<string, ImportedAttachment>();
  const out = html.replace(LOCAL_REF, (tag, name: string) => {
    const kind = name.toLowerCase() as 'img' | 'a';
    const m = REF_ATTR[kind].exec(tag);
    if (!m) return tag;
    const raw = entityText(m[2] ?? m[3] ?? m[4] ?? '');
    const path = safeDecode(raw.split(/[?#]/)[0]).trim();
    if (!isLocalFile(path) || (kind === 'a' && (DOCUMENT_LINK.test(path) || !/\.[A-Za-z0-9]+$/.test(fileNameOf(path))))) return tag;
    const sourcePath = isAbsolute(path) || /^file:/i.test(path) ? path : `${folder.replace(/[\\/]+$/, '')}/${path}`;
    if (!byPath.has(sourcePath))
      byPath.set(sourcePath, { fileName: fileNameOf(path), mimeType: markdownMime(fileNameOf(path)), sourcePath });
    return tag.replace(REF_ATTR[kind], (_, lead: string) => `${lead}"${attrValue(sourcePath)}"`);
  });
  return { html: out, attachments: [...byPath.values()] };
}

/** Markdown as note HTML (not yet cleaned). */
export const markdownToHtml = (body: string) => markdownReader().render(body).replace(/\n$/, '');

/** The hashtags of note HTML made from Markdown: words of its text, never of code, links' targets or styles. */
export const markdownHashtags = (html: string) => extractHashtags(sanitizeNoteHtml(html));

export interface MarkdownSource {
  /** The file's name (for the title when nothing else gives one). */
  fileName: string;
  /** The folder the file is in (relative image paths are taken from it). */
  folder: string;
  stripDuplicateTitle: boolean;
  now: number;
  /** Whether the files the body refers to are taken from `folder` (an export folder finds its own). */
  localFiles?: boolean;
}

/** One Markdown file as a note; its HTML is not yet cleaned (the writer does that). */
export function parseMarkdownNote(text: string, source: MarkdownSource): ImportedNote & { frontMatter: FrontMatter } {
  const fm = parseFrontMatter(text);
  const { title, lines } = markdownTitle(fm.body.split(/\r\n?|\n/), source.fileName, source.stripDuplicateTitle, fm.values.get('title'));
  const markdown = lines.join('\n');
  const { html, attachments } =
    source.localFiles === false
      ? { html: markdownToHtml(markdown), attachments: [] }
      : localReferences(markdownToHtml(markdown), source.folder);
  const createdRaw = firstValue(fm, ['created', 'createdat', 'date', 'created_at']);
  const createdAt = markdownDate(createdRaw, source.now);
  const updatedRaw = firstValue(fm, ['updated', 'updatedat', 'modified', 'updated_at', 'last_modified']);
  const updatedAt = updatedRaw === undefined ? createdAt : markdownDate(updatedRaw, source.now);
  // the title's line counts for the tags too
  const bodyLines = fm.body.split(/\r\n?|\n/);
  const whole = lines.length === bodyLines.length && lines.every((l, i) => l === bodyLines[i]) ? html : markdownReader().render(fm.body);
  const tags = [...new Set([...frontMatterTags(fm), ...markdownHashtags(whole)])];
  return {
    title,
    content: html,
    createdAt,
    updatedAt,
    tags,
    sourceFormat: 'md',
    attachments,
    frontMatter: fm,
    ...(createdRaw === undefined ? { undated: true } : {}),
  };
}
