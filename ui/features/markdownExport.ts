// Note HTML as Markdown for the exports: the converter (the notebook export adds GitHub's
// tables, strike-through and task items), the escapes a CommonMark reader needs to read the
// text back as it was, and the front matter the import reads again.

import TurndownService from 'turndown';
import { gfm } from 'turndown-plugin-gfm';
import type { NoteEntry } from '../state/noteEntry';
import { derivedTitle } from './markdownNames';

// What a CommonMark reader would take as markup in plain text, beyond the converter's own
// escapes: character references, tags and autolinks, ")" list markers, a lone "#", "~".
const MORE_ESCAPES: [RegExp, string][] = [
  [/&(?=#?[A-Za-z0-9]+;)/g, '\\&'],
  [/<(?=[A-Za-z/!?])/g, '\\<'],
  [/^(\d+)\)(?=\s|$)/g, '$1\\)'],
  [/^(#{1,6})$/g, '\\$1'],
  [/~/g, '\\~'],
];

/** A link's or image's destination as CommonMark reads it back: backslashes and brackets escaped, in angle brackets when it holds white space. */
export function linkDestination(href: string): string {
  const escaped = href.replace(/([\\<>()&])/g, '\\$1');
  return /\s/.test(href) || href === '' ? `<${escaped.replace(/\n/g, ' ')}>` : escaped;
}

const linkTitle = (title: string | null) => (title ? ` "${title.replace(/(\n\s*)+/g, '\n').replace(/(["\\])/g, '\\$1')}"` : '');
const fenceFor = (code: string) => '`'.repeat(Math.max(3, ...[...code.matchAll(/^`{3,}/gm)].map((m) => m[0].length + 1)));

function fencedCode(node: HTMLElement): string {
  const code = node.firstChild as HTMLElement | null;
  const text = code?.textContent ?? node.textContent ?? '';
  const language = /language-(\S+)/.exec(code?.getAttribute?.('class') ?? '')?.[1] ?? '';
  const fence = fenceFor(text);
  return `\n\n${fence}${language}\n${text.replace(/\n$/, '')}${text === '' ? '' : '\n'}${fence}\n\n`;
}

const isList = (n: Node | null): n is HTMLElement => !!n && (n.nodeName === 'UL' || n.nodeName === 'OL');

/** The marker of a list item: a list right after one of its kind takes the other marker, so that the two stay apart. */
function itemMarker(item: HTMLElement): string {
  const list = item.parentNode as HTMLElement;
  let prev = list.previousSibling;
  while (prev && prev.nodeType === 3 && (prev.textContent ?? '').trim() === '') prev = prev.previousSibling;
  const other = isList(prev) && prev.nodeName === list.nodeName && (prev as HTMLElement).getAttribute('data-marker') !== 'other';
  if (other) list.setAttribute('data-marker', 'other');
  if (list.nodeName === 'OL') {
    const start = Number(list.getAttribute('start') ?? '1');
    return `${(Number.isFinite(start) ? start : 1) + Array.prototype.indexOf.call(list.children, item)}${other ? ')' : '.'} `;
  }
  return other ? '+ ' : '- ';
}

const trimLines = (s: string) => s.replace(/^\n+|\n+$/g, '');
const list = (content: string, node: HTMLElement) =>
  node.parentNode?.nodeName === 'LI' ? `\n${trimLines(content)}\n` : `\n\n${trimLines(content)}\n\n`;
const quote = (content: string) => `\n\n${trimLines(content).replace(/^/gm, '> ')}\n\n`;

// The start of a block that may follow a paragraph line with no empty line between: a fence,
// a quote, an ATX heading or a list item.
const INTERRUPTING_BLOCK = /^(?:`{3,}|~{3,}|>|#{1,6}(?: |$)|[-+*] |\d{1,9}[.)] )/;

/** The blocks of a tight list's item written with no empty line between them where that reads the same; fenced code is left as it is. */
function tightBlocks(body: string): string {
  const lines = body.split('\n');
  const out: string[] = [];
  let fence: string | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const mark = /^(`{3,}|~{3,})/.exec(line)?.[1];
    if (fence) {
      if (mark && mark[0] === fence[0] && mark.length >= fence.length && line.slice(mark.length).trim() === '') fence = null;
    } else if (mark) {
      fence = mark;
    } else if (line === '' && INTERRUPTING_BLOCK.test(lines[i + 1] ?? '') && out.length > 0 && out[out.length - 1] !== '') {
      continue;
    }
    out.push(line);
  }
  return out.join('\n');
}

function listItem(content: string, node: HTMLElement): string {
  const task = node.getAttribute('data-type') === 'taskItem' ? (node.getAttribute('data-checked') === 'true' ? '[x] ' : '[ ] ') : '';
  const marker = itemMarker(node) + task;
  // A list read from Markdown keeps how it was written: tight, or loose with an empty line
  // between items. Otherwise items of one paragraph each (nested lists aside) stay tight, and
  // other blocks in an item keep their empty line, as such items are mostly written.
  const spacing = (node.parentNode as HTMLElement | null)?.getAttribute?.('data-tight') ?? null;
  const trimmed = trimLines(content);
  const body =
    spacing === 'true' ? tightBlocks(trimmed) : spacing === 'false' ? trimmed : trimmed.replace(/\n{2,}(?=[-+] |\d+[.)] )/g, '\n');
  const indented = body.replace(/\n(?!\n|$)/g, `\n${' '.repeat(marker.length)}`);
  return `${marker}${indented}${node.nextSibling ? (spacing === 'false' ? '\n\n' : '\n') : ''}`;
}

/** The converter of the exports; `github` adds tables, strike-through and task items. */
export function noteMarkdownConverter(github: boolean): TurndownService {
  const service = new TurndownService({
    headingStyle: 'atx',
    codeBlockStyle: 'fenced',
    emDelimiter: '*',
    // an empty heading, code block or list item is kept as one, and so is a quote around one
    blankReplacement: (content, node) => {
      const n = node as HTMLElement;
      if (/^H[1-6]$/.test(n.nodeName)) return `\n\n${'#'.repeat(Number(n.nodeName[1]))}\n\n`;
      if (n.nodeName === 'PRE') return fencedCode(n);
      if (n.nodeName === 'LI') return listItem(content, n);
      if (n.nodeName === 'BLOCKQUOTE') return content.trim() === '' ? '\n\n>\n\n' : quote(content);
      if ((n.nodeName === 'UL' || n.nodeName === 'OL') && content.trim() !== '') return list(content, n);
      return (n as { isBlock?: boolean }).isBlock ? '\n\n' : '';
    },
  });
  const escape = service.escape.bind(service);
  service.escape = (text: string) => MORE_ESCAPES.reduce((s, [re, to]) => s.replace(re, to), escape(text));
  service.addRule('heading', {
    filter: ['h1', 'h2', 'h3', 'h4', 'h5', 'h6'],
    replacement: (content, node) => {
      // a heading is one line; a "#" at its end would read as the closing marks
      const text = content
        .replace(/\s*\n\s*/g, ' ')
        .trim()
        .replace(/#$/, '\\#');
      return `\n\n${'#'.repeat(Number(node.nodeName[1]))}${text ? ` ${text}` : ''}\n\n`;
    },
  });
  service.addRule('fencedCode', {
    filter: (node) => node.nodeName === 'PRE' && node.firstChild?.nodeName === 'CODE',
    replacement: (_c, node) => fencedCode(node as HTMLElement),
  });
  service.addRule('list', { filter: ['ul', 'ol'], replacement: (content, node) => list(content, node as HTMLElement) });
  service.addRule('listItem', { filter: 'li', replacement: (content, node) => listItem(content, node as HTMLElement) });
  service.addRule('blockquote', { filter: 'blockquote', replacement: quote });
  service.addRule('inlineLink', {
    filter: (node) => node.nodeName === 'A' && node.getAttribute('href') !== null,
    replacement: (content, node) =>
      `[${content}](${linkDestination((node as HTMLElement).getAttribute('href') ?? '')}${linkTitle((node as HTMLElement).getAttribute('title'))})`,
  });
  service.addRule('image', {
    filter: 'img',
    replacement: (_c, node) => {
      const el = node as HTMLElement;
      const alt = service.escape((el.getAttribute('alt') ?? '').replace(/(\n\s*)+/g, '\n'));
      return `![${alt}](${linkDestination(el.getAttribute('src') ?? '')}${linkTitle(el.getAttribute('title'))})`;
    },
  });
  if (github) {
    service.use(gfm);
    // struck text between two tildes, the form every reader takes (one tilde is GitHub's alone)
    service.addRule('strikethrough', {
      filter: ['del', 's', 'strike'] as (keyof HTMLElementTagNameMap)[],
      replacement: (content) => `~~${content}~~`,
    });
  }
  return service;
}

type FrontMatterNote = Pick<NoteEntry, 'title' | 'preview'> & Partial<Pick<NoteEntry, 'tags' | 'createdAt' | 'updatedAt'>>;

/** The front matter the import reads back: the whole title, the tags, the two times. */
export function frontMatterOf(note: FrontMatterNote): string {
  const lines = ['---', `title: ${JSON.stringify(derivedTitle(note))}`];
  const tags = note.tags ?? [];
  if (tags.length > 0) lines.push('tags:', ...tags.map((t) => `  - ${JSON.stringify(t)}`));
  for (const [key, value] of [
    ['created', note.createdAt],
    ['updated', note.updatedAt],
  ] as const) {
    const ms = value === undefined ? Number.NaN : Date.parse(value);
    if (Number.isFinite(ms)) lines.push(`${key}: ${new Date(ms).toISOString()}`);
  }
  lines.push('---');
  return lines.join('\n');
}

/** The Markdown file: the front matter, an empty line, then the body. */
export const withFrontMatter = (note: FrontMatterNote, body: string) => `${frontMatterOf(note)}\n\n${body}`;

const INLINE = new Set(['A', 'ABBR', 'B', 'CODE', 'DEL', 'EM', 'I', 'MARK', 'S', 'SMALL', 'SPAN', 'STRIKE', 'STRONG', 'SUB', 'SUP', 'U']);
const markKey = (el: Element) =>
  `${el.nodeName} ${Array.from(el.attributes, (a) => `${a.name}=${a.value}`)
    .sort()
    .join(' ')}`;

/**
 * The inline marks of each block rebuilt so that each spans the longest run it can: the
 * editor writes a mark again around each piece another mark splits it into
 * ("<em>a </em><strong><em>b</em></strong>"), which Markdown would write as runs of stars.
 */
export function mergedMarks(root: Element): void {
  const blocks = Array.from(root.querySelectorAll('p, h1, h2, h3, h4, h5, h6, td, th, li'));
  for (const block of blocks) {
    if (!Array.from(block.childNodes).some((n) => n.nodeType === 1 && INLINE.has(n.nodeName))) continue;
    if (Array.from(block.querySelectorAll('*')).some((el) => !INLINE.has(el.nodeName) && el.nodeName !== 'BR' && el.nodeName !== 'IMG'))
      continue;
    const leaves: { node: Node; marks: Element[] }[] = [];
    const walk = (node: Node, marks: Element[]) => {
      if (node.nodeType === 1 && INLINE.has(node.nodeName) && node.childNodes.length > 0)
        for (const c of Array.from(node.childNodes)) walk(c, [...marks, node as Element]);
      else leaves.push({ node, marks });
    };
    for (const c of Array.from(block.childNodes)) walk(c, []);
    const has = (i: number, key: string) => leaves[i].marks.some((m) => markKey(m) === key);
    const build = (from: number, to: number, open: Set<string>, into: Node) => {
      for (let i = from; i < to; ) {
        let best: { key: string; mark: Element; end: number } | null = null;
        for (const mark of leaves[i].marks) {
          const key = markKey(mark);
          if (open.has(key)) continue;
          let end = i + 1;
          while (end < to && has(end, key)) end++;
          // code holds no other mark inside it in Markdown: it goes innermost
          if (!best || end > best.end || (end === best.end && best.mark.nodeName === 'CODE')) best = { key, mark, end };
        }
        if (!best) {
          into.appendChild(leaves[i].node);
          i++;
          continue;
        }
        const el = best.mark.cloneNode(false);
        into.appendChild(el);
        build(i, best.end, new Set([...open, best.key]), el);
        i = best.end;
      }
    };
    const rebuilt = block.ownerDocument.createDocumentFragment();
    build(0, leaves.length, new Set(), rebuilt);
    block.replaceChildren(rebuilt);
  }
}

let github: TurndownService | null = null;

// stands for an escaped "!" until the converter is done (a private-use character)
const BANG = '\uE021';

/**
 * The note's stored forms as the converter reads them: a cell's alignment given by its style
 * as its `align`, its paragraphs as lines, a "!" before a link escaped, and a task item's
 * checkbox left to the item's own mark.
 */
function converterForms(body: HTMLElement): void {
  for (const cell of Array.from(body.querySelectorAll('th, td'))) {
    const align = /text-align:\s*(left|right|center)/i.exec(cell.getAttribute('style') ?? '')?.[1];
    if (align && !cell.hasAttribute('align')) cell.setAttribute('align', align.toLowerCase());
    // a cell is one line: its paragraphs (the editor's form) become lines of it
    const paragraphs = Array.from(cell.children).filter((c) => c.nodeName === 'P');
    paragraphs.forEach((p, i) => {
      if (i > 0) p.before(cell.ownerDocument.createElement('br'));
      p.replaceWith(...Array.from(p.childNodes));
    });
  }
  // a "!" right before a link would make it an image
  for (const link of Array.from(body.querySelectorAll('a'))) {
    const before = link.previousSibling;
    if (before?.nodeType === 3 && before.textContent?.endsWith('!')) before.textContent = `${before.textContent.slice(0, -1)}${BANG}`;
  }
  for (const item of Array.from(body.querySelectorAll('li[data-type="taskItem"]')))
    for (const box of Array.from(item.children).filter((c) => c.nodeName === 'LABEL' || c.nodeName === 'INPUT')) box.remove();
}

/** Note HTML as Markdown by `converter`, its marks merged first. */
export function markdownBody(converter: TurndownService, html: string): string {
  const body = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html').body;
  converterForms(body);
  mergedMarks(body);
  return converter.turndown(body).split(BANG).join('\\!');
}

/** Note HTML as the notebook export's Markdown. */
export const notebookMarkdownBody = (html: string) => markdownBody((github ??= noteMarkdownConverter(true)), html);

/** A note of the notebook export as its Markdown file. */
export const notebookMarkdown = (note: FrontMatterNote, html: string) => withFrontMatter(note, notebookMarkdownBody(html));
