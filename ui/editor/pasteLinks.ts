// Web addresses in pasted or dropped text become links while the pasted piece is read,
// before it enters the note, in one pass over its text. The framework's own paste rule makes
// the same links afterwards with one step per address, and each step maps every step before
// it: a long paste full of addresses took tens of seconds that way.

import { Fragment, Slice, type MarkType, type Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey } from '@tiptap/pm/state';

/** An address found in a text: where it starts, its text, and the link's target. */
export interface FoundUrl {
  index: number;
  text: string;
  data?: { href?: string } | Record<string, unknown>;
}

export type UrlFinder = (text: string) => FoundUrl[];

// The text of inline content, one character for each inline node that is not text, as the
// framework's paste rules read it.
const inlineText = (node: PmNode) => (node.isText ? (node.text ?? '') : '\ufffc');

// An address never holds white space and always holds ".", ":" or "@" followed by more, or
// is "localhost": the finder reads only the words that could be one, found by that mark
// alone, not every word of a long text.
const ADDRESS_MARK = /[.:@]\S|localhost/gi;
const SPACE = /\s/;
const NEXT_SPACE = /\s/g;

function findInWords(text: string, find: UrlFinder): FoundUrl[] {
  const found: FoundUrl[] = [];
  ADDRESS_MARK.lastIndex = 0;
  for (let m = ADDRESS_MARK.exec(text); m; m = ADDRESS_MARK.exec(text)) {
    // The whole word around the mark; the next mark is looked for after it.
    let start = m.index;
    while (start > 0 && !SPACE.test(text[start - 1])) start--;
    NEXT_SPACE.lastIndex = m.index;
    const end = NEXT_SPACE.exec(text)?.index ?? text.length;
    ADDRESS_MARK.lastIndex = end;
    for (const u of find(text.slice(start, end))) if (u.text.length > 0) found.push({ ...u, index: u.index + start });
  }
  return found;
}

function linkInline(content: Fragment, find: UrlFinder, type: MarkType): Fragment {
  let text = '';
  content.forEach((child) => (text += inlineText(child)));
  const found = findInWords(text, find);
  if (found.length === 0) return content;
  const offsets: { from: number; to: number; node: PmNode }[] = [];
  let at = 0;
  content.forEach((child) => {
    const to = at + inlineText(child).length;
    offsets.push({ from: at, to, node: child });
    at = to;
  });
  // An address that touches a mark which keeps links out (inline code) stays as it is.
  const spans: { from: number; to: number; href: unknown }[] = [];
  for (const u of found) {
    const from = u.index;
    const to = u.index + u.text.length;
    const blocked = offsets.some((o) => o.from < to && o.to > from && o.node.marks.some((m) => m.type !== type && m.type.excludes(type)));
    if (!blocked) spans.push({ from, to, href: (u.data as { href?: unknown } | undefined)?.href });
  }
  if (spans.length === 0) return content;
  const out: PmNode[] = [];
  let s = 0;
  for (const { from: at, to: end, node: child } of offsets) {
    if (!child.isText) {
      out.push(child);
      continue;
    }
    let pos = at;
    while (pos < end) {
      while (s < spans.length && spans[s].to <= pos) s++;
      const span = spans[s];
      if (!span || span.from >= end) {
        out.push(child.cut(pos - at));
        break;
      }
      if (span.from > pos) {
        out.push(child.cut(pos - at, span.from - at));
        pos = span.from;
        continue;
      }
      const stop = Math.min(span.to, end);
      const piece = child.cut(pos - at, stop - at);
      out.push(piece.mark(type.create({ href: span.href ?? null }).addToSet(piece.marks)));
      pos = stop;
    }
  }
  return Fragment.fromArray(out);
}

function linkFragment(content: Fragment, find: UrlFinder, type: MarkType): Fragment {
  if (content.firstChild?.isInline) return linkInline(content, find, type);
  let changed = false;
  const out: PmNode[] = [];
  content.forEach((node) => {
    let next = node;
    if (node.isTextblock) {
      if (!node.type.spec.code) next = node.copy(linkInline(node.content, find, type));
    } else if (!node.isLeaf) {
      next = node.copy(linkFragment(node.content, find, type));
    }
    if (next.content !== node.content) changed = true;
    out.push(next);
  });
  return changed ? Fragment.fromArray(out) : content;
}

/** The pasted piece with the addresses in its text linked (code blocks and inline code left alone). */
export function linkPastedSlice(slice: Slice, find: UrlFinder, type: MarkType): Slice {
  const content = linkFragment(slice.content, find, type);
  return content === slice.content ? slice : new Slice(content, slice.openStart, slice.openEnd);
}

/**
 * Links the addresses of what is pasted or dropped from outside this editor; a piece copied
 * or moved within the editor keeps its links as they were.
 */
export function pastedLinksPlugin(find: UrlFinder, type: MarkType): Plugin {
  let fromEditor = false;
  return new Plugin({
    key: new PluginKey('pastedLinks'),
    props: {
      // The editor marks what it puts on the clipboard; plain text has no such mark.
      transformPastedHTML: (html) => {
        fromEditor = html.includes('data-pm-slice');
        return html;
      },
      transformPasted: (slice, view) => {
        const skip = fromEditor || view.dragging !== null;
        fromEditor = false;
        return skip ? slice : linkPastedSlice(slice, find, type);
      },
    },
  });
}
