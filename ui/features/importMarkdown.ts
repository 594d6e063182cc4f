// The program's own Markdown reader for imports: the front matter, the title, the images a
// file refers to, its tags, and the body as note HTML (line by line, no nesting beyond quotes).

import { hashtagsInText } from '../editor/hashtags';
import { escapeHtml, fileNameOf, markdownDate, markdownMime, withoutExtension, type ImportedAttachment, type ImportedNote } from './importedNote';

export interface FrontMatter {
  /** Single values by lower-case key, quotes dropped. */
  values: Map<string, string>;
  /** Block lists ("- item" lines) by lower-case key. */
  lists: Map<string, string[]>;
  /** What follows the front matter. */
  body: string;
}

const KEY_LINE = /^([A-Za-z0-9_-]+)\s*:\s*(.*)$/;
const unquote = (s: string) => {
  const t = s.trim();
  return t.length >= 2 && (t[0] === '"' || t[0] === "'") && t[t.length - 1] === t[0] ? t.slice(1, -1) : t;
};

/** The front matter of a file that starts with one, else the whole text as the body. */
export function parseFrontMatter(text: string): FrontMatter {
  const values = new Map<string, string>();
  const lists = new Map<string, string[]>();
  const lines = text.replace(/^\uFEFF/, '').split(/\r?\n/);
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
  const items = inline ? inline[1].split(',') : [raw];
  return items.map(unquote).filter((t) => t !== '');
}

const firstValue = (fm: FrontMatter, keys: readonly string[]) => keys.map((k) => fm.values.get(k)).find((v) => v !== undefined && v !== '');

// Image references: the standard form with an optional quoted title, and the embed form.
const STANDARD_IMAGE = /!\[((?:\\.|[^\]\\])*)\]\(\s*(<[^>]*>|(?:\\.|[^()\s\\]|\((?:\\.|[^()\\])*\))*)(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g;
const EMBED_IMAGE = /!\[\[([^\]\n]+)\]\]/g;
const unescapeMd = (s: string) => s.replace(/\\(.)/g, '$1');
const imagePath = (raw: string) => unescapeMd(raw.replace(/^<|>$/g, '')).trim();
const isAbsolute = (p: string) => p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p);

/** The attachments a body refers to, once each; relative paths are taken from `folder`. */
export function markdownAttachments(body: string, folder: string): ImportedAttachment[] {
  const seen = new Set<string>();
  const out: ImportedAttachment[] = [];
  const add = (path: string) => {
    if (path === '' || /^(?:https?|data):/i.test(path)) return;
    const sourcePath = isAbsolute(path) || /^file:/i.test(path) ? path : `${folder.replace(/[\\/]+$/, '')}/${path}`;
    if (seen.has(sourcePath)) return;
    seen.add(sourcePath);
    const fileName = fileNameOf(path);
    out.push({ fileName, mimeType: markdownMime(fileName), sourcePath });
  };
  for (const m of body.matchAll(STANDARD_IMAGE)) add(imagePath(m[2]));
  for (const m of body.matchAll(EMBED_IMAGE)) add(m[1].trim());
  return out;
}

const FENCE = /^```/;
const HEADING = /^(#{1,6})\s+(.+)$/;
const BLOCK_START = /^(?:#{1,6}\s|[-*+]\s|\d+\.\s|>|```|={3,}\s*$|-{3,}\s*$)/;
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
 * images stay). See the rules: front matter, a first heading, a short file's last line, the
 * file name.
 */
export function markdownTitle(lines: readonly string[], fileName: string, strip: boolean, frontTitle?: string): { title: string; lines: string[] } {
  const kept = [...lines];
  const takeOut = (i: number) => {
    const images = imagesOf(kept[i]);
    if (images.length > 0) kept[i] = images.join(' ');
    else kept.splice(i, 1);
  };
  if (frontTitle !== undefined && frontTitle !== '') return { title: frontTitle, lines: kept };
  const first = kept.findIndex(meaningful);
  const heading = first >= 0 ? HEADING.exec(kept[first].trim()) : null;
  if (heading) {
    const title = cleanTitle(heading[2]);
    if (strip) takeOut(first);
    return { title, lines: kept };
  }
  const nonEmpty = kept.length - [...kept].reverse().findIndex((l) => l.trim() !== '');
  if (first >= 0 && nonEmpty <= 5) {
    let last = -1;
    for (let i = kept.length - 1; i >= 0; i--) if (meaningful(kept[i])) {
      last = i;
      break;
    }
    if (last >= 0 && !BLOCK_START.test(kept[last].trim())) {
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

/** The hashtags of a body outside fenced and inline code. */
export function markdownHashtags(body: string): string[] {
  const outside = body.replace(/^```[^\n]*\n[\s\S]*?(?:^```[^\n]*$|(?![\s\S]))/gm, ' ').replace(/`[^`\n]*`/g, ' ');
  return hashtagsInText(outside);
}

const INLINE_ELEMENTS = ['a', 'b', 'big', 'code', 'em', 'font', 'i', 'nobr', 's', 'small', 'strike', 'strong', 'tt', 'u'];
const RAW_TEXT = /<(?:textarea|title|plaintext|script|style|xmp|iframe|noembed|noframes|noscript)\b/i;
const WELL_FORMED = /^<(?:!--[\s\S]*?-->|\/?[A-Za-z][A-Za-z0-9-]*(?:\s+[^<>]*?)?\s*\/?>)/;

/** Closes the inline formatting elements a line leaves open, innermost first. */
function closeOpenInline(html: string): string {
  if (RAW_TEXT.test(html)) return html;
  const open: string[] = [];
  for (const m of html.matchAll(/<(\/?)([A-Za-z][A-Za-z0-9]*)\b[^>]*?(\/?)>/g)) {
    const name = m[2].toLowerCase();
    if (!INLINE_ELEMENTS.includes(name) || m[3] === '/') continue;
    if (m[1] === '') open.push(name);
    else {
      const at = open.lastIndexOf(name);
      if (at >= 0) open.splice(at, 1);
    }
  }
  return html + open.reverse().map((n) => `</${n}>`).join('');
}

function srcFor(path: string, attachments: readonly ImportedAttachment[], embed: boolean): string {
  const name = fileNameOf(path);
  const hit = embed ? attachments.find((a) => a.fileName === path || a.sourcePath?.endsWith(`/${path}`)) : attachments.find((a) => a.fileName === name);
  return hit?.sourcePath ?? path;
}

/** One line's inline Markdown as HTML. */
export function inlineMarkdown(line: string, attachments: readonly ImportedAttachment[] = []): string {
  const held: string[] = [];
  const hold = (html: string) => `\uE000${held.push(html) - 1}\uE000`;
  let s = line.split('\u0000').join('').split('\uE000').join('');
  s = s.replace(EMBED_IMAGE, (_, name: string) => hold(`<img src="${escapeHtml(srcFor(name.trim(), attachments, true))}" alt="${escapeHtml(name.trim())}">`));
  s = s.replace(STANDARD_IMAGE, (_, alt: string, raw: string) => hold(`<img src="${escapeHtml(srcFor(imagePath(raw), attachments, false))}" alt="${escapeHtml(unescapeMd(alt))}">`));
  s = s.replace(/\[([^\]]*)\]\(\s*([^()\s]+)(?:\s+"[^"]*")?\s*\)/g, (_, text: string, url: string) => hold(`<a href="${escapeHtml(url)}">${escapeHtml(text)}</a>`));
  s = s.replace(/`([^`]+)`/g, (_, code: string) => hold(`<code>${escapeHtml(code)}</code>`));
  let out = '';
  for (let i = 0; i < s.length; i++) {
    if (s[i] === '<') {
      const tag = WELL_FORMED.exec(s.slice(i));
      if (tag) {
        out += hold(tag[0]);
        i += tag[0].length - 1;
      } else out += '&lt;';
    } else if (s[i] === '&') out += /^&(?:[a-z]+|#\d+|#x[0-9a-f]+);/i.test(s.slice(i, i + 10)) ? '&' : '&amp;';
    else out += s[i];
  }
  out = out
    .replace(/\*\*\*(\S(?:.*?\S)?)\*\*\*|(?<!\w)___(\S(?:.*?\S)?)___(?!\w)/g, (_, a?: string, b?: string) => `<strong><em>${a ?? b}</em></strong>`)
    .replace(/\*\*(\S(?:.*?\S)?)\*\*|(?<!\w)__(\S(?:.*?\S)?)__(?!\w)/g, (_, a?: string, b?: string) => `<strong>${a ?? b}</strong>`)
    .replace(/\*(\S(?:.*?\S)?)\*|(?<!\w)_(\S(?:.*?\S)?)_(?!\w)/g, (_, a?: string, b?: string) => `<em>${a ?? b}</em>`)
    // the note's strike mark is `s`; the stored-HTML rules drop `del`
    .replace(/~~(\S(?:.*?\S)?)~~/g, '<s>$1</s>');
  const restored = out.replace(/\uE000(\d+)\uE000/g, (_, n: string) => held[Number(n)]);
  return closeOpenInline(restored);
}

const HR = /^\s*([-*_])(?:\s*\1){2,}\s*$/;
const QUOTE = /^>(?: |$)/;
const OL_ITEM = /^\d+\.\s+/;
const UL_ITEM = /^[-*+]\s+/;

/** Markdown lines as note HTML, one block per line group, blocks joined with line breaks. */
export function markdownToHtml(lines: readonly string[], attachments: readonly ImportedAttachment[] = []): string {
  const blocks: string[] = [];
  const inline = (t: string) => inlineMarkdown(t, attachments);
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (FENCE.test(line)) {
      const lang = line.slice(3).trim();
      const code: string[] = [];
      for (i++; i < lines.length && !FENCE.test(lines[i]); i++) code.push(escapeHtml(lines[i]));
      blocks.push(`<pre><code${lang ? ` class="language-${escapeHtml(lang)}"` : ''}>${code.join('\n')}</code></pre>`);
      continue;
    }
    if (HR.test(line)) {
      blocks.push('<hr>');
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      const n = heading[1].length;
      blocks.push(`<h${n}>${inline(heading[2].trim())}</h${n}>`);
      continue;
    }
    const group = (test: RegExp) => {
      const out: string[] = [];
      while (i < lines.length && test.test(lines[i])) out.push(lines[i++]);
      i--;
      return out;
    };
    if (QUOTE.test(line)) {
      const inner = group(QUOTE).map((l) => l.replace(QUOTE, ''));
      blocks.push(`<blockquote>${markdownToHtml(inner, attachments)}</blockquote>`);
      continue;
    }
    if (OL_ITEM.test(line) || UL_ITEM.test(line)) {
      const ordered = OL_ITEM.test(line);
      const items = group(ordered ? OL_ITEM : UL_ITEM).map((l) => `<li>${inline(l.replace(ordered ? OL_ITEM : UL_ITEM, ''))}</li>`);
      blocks.push(ordered ? `<ol>${items.join('')}</ol>` : `<ul>${items.join('')}</ul>`);
      continue;
    }
    if (line.trim() === '') continue;
    blocks.push(`<p>${inline(line)}</p>`);
  }
  return blocks.join('\n');
}

export interface MarkdownSource {
  /** The file's name (for the title when nothing else gives one). */
  fileName: string;
  /** The folder the file is in (relative image paths are taken from it). */
  folder: string;
  stripDuplicateTitle: boolean;
  now: number;
}

/** One Markdown file as a note; its HTML is not yet cleaned (the writer does that). */
export function parseMarkdownNote(text: string, source: MarkdownSource): ImportedNote & { frontMatter: FrontMatter } {
  const fm = parseFrontMatter(text);
  const attachments = markdownAttachments(fm.body, source.folder);
  const { title, lines } = markdownTitle(fm.body.split(/\r?\n/), source.fileName, source.stripDuplicateTitle, fm.values.get('title'));
  const createdAt = markdownDate(firstValue(fm, ['created', 'createdat', 'date', 'created_at']), source.now);
  const updatedRaw = firstValue(fm, ['updated', 'updatedat', 'modified', 'updated_at', 'last_modified']);
  const updatedAt = updatedRaw === undefined ? createdAt : markdownDate(updatedRaw, source.now);
  const tags = [...new Set([...frontMatterTags(fm), ...markdownHashtags(fm.body)])];
  return { title, content: markdownToHtml(lines, attachments), createdAt, updatedAt, tags, sourceFormat: 'md', attachments, frontMatter: fm };
}
