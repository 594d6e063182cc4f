// @vitest-environment jsdom
// Every example of the CommonMark specification imported as a note (a front-matter title over
// the example), passed through the sanitiser and the editor's schema as an import stores it,
// exported to Markdown again, and both texts rendered by the reference CommonMark renderer:
// the two renderings must agree. Examples whose raw HTML the sanitiser takes away by its
// rules are counted apart.

import { createDocument, getSchema } from '@tiptap/core';
import { HtmlRenderer, Parser } from 'commonmark';
import { createRequire } from 'node:module';
import { expect, it } from 'vitest';
import { storedHtmlOf } from '../../editor/displayHtml';
import { sanitizeNoteHtml } from '../../editor/sanitize';
import { noteSchemaExtensions } from '../../editor/schema';
import { markdownReader, parseMarkdownNote, parseFrontMatter } from '../../features/importMarkdown';
import { notebookMarkdown } from '../../features/markdownExport';
import { scaled } from '../timeouts';

interface Example {
  markdown: string;
  html: string;
  section: string;
  number: number;
}
// the examples write a tab as "→"
const examples = (createRequire(import.meta.url)('commonmark-spec') as { tests: Example[] }).tests.map((e) => ({
  ...e,
  markdown: e.markdown.replace(/→/g, '\t'),
}));

const schema = getSchema(noteSchemaExtensions());

const reader = new Parser();
const writer = new HtmlRenderer();
const render = (markdown: string) => writer.render(reader.parse(markdown));

/** HTML compared by structure: white space runs as one (kept inside pre), attributes in order, entities as characters, an empty alt as none. */
function normalized(html: string): string {
  const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
  const walk = (node: Node, pre: boolean): string => {
    if (node.nodeType === 3) {
      const text = (node.textContent ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
      return pre ? text : text.replace(/\s+/g, ' ');
    }
    if (node.nodeType !== 1) return '';
    const el = node as Element;
    const name = el.localName;
    // an image without alternative text is written the same with an empty one
    const attrs = Array.from(el.attributes)
      .filter((a) => !(name === 'img' && a.name === 'alt' && a.value === ''))
      .map((a) => `${a.name}="${a.value}"`)
      .sort()
      .join(' ');
    const inner = Array.from(el.childNodes)
      .map((c) => walk(c, pre || name === 'pre'))
      .join('');
    return `<${name}${attrs ? ` ${attrs}` : ''}>${inner}</${name}>`;
  };
  // blocks: the white space between them is no text
  return walk(doc.body, false).replace(
    /\s*(<\/?(?:p|h[1-6]|ul|ol|li|blockquote|pre|hr|table|thead|tbody|tr|th|td|body)\b[^>]*>)\s*/g,
    '$1',
  );
}

function storedForm(markdown: string): { stored: string; removedBySanitiser: boolean } {
  const rawHtml = markdownReader()
    .parse(markdown, {})
    .some((t) => t.type === 'html_block' || (t.children ?? []).some((c) => c.type === 'html_inline'));
  const note = parseMarkdownNote(`---\ntitle: "Example"\n---\n${markdown}`, {
    fileName: 'example.md',
    folder: '/in',
    stripDuplicateTitle: true,
    now: 0,
  });
  const clean = sanitizeNoteHtml(note.content);
  const stored = storedHtmlOf(createDocument(clean, schema), schema).replace(/(src|href)="\/in\//g, '$1="');
  return { stored, removedBySanitiser: rawHtml && normalized(stored) !== normalized(note.content.replace(/(src|href)="\/in\//g, '$1="')) };
}

/**
 * Runs `f`, then takes away the event listeners it added. For every document a DOMParser makes,
 * jsdom's selector engine adds nine listeners to the window and never removes them, and each
 * addition first scans those already there: over the thousands of throwaway documents the
 * examples make, that scan grew to most of this test's run time.
 */
function removingListenersAfter<R>(f: () => R): R {
  type Listening = Parameters<EventTarget['addEventListener']>;
  const added: [EventTarget, Listening][] = [];
  const proto = EventTarget.prototype;
  const add = proto.addEventListener;
  proto.addEventListener = function (this: EventTarget, ...args: Listening) {
    added.push([this, args]);
    add.apply(this, args);
  };
  try {
    return f();
  } finally {
    proto.addEventListener = add;
    for (const [target, [type, listener, options]] of added) target.removeEventListener(type, listener, options);
  }
}

it(
  'renders the CommonMark examples the same after an import and an export',
  () => {
    const same: number[] = [];
    const sanitised: number[] = [];
    const differ = new Map<string, number[]>();
    for (const ex of examples) {
      const agrees = removingListenersAfter(() => {
        const { stored, removedBySanitiser } = storedForm(ex.markdown);
        const exported = notebookMarkdown(
          { title: 'Example', preview: '', tags: [], createdAt: '2024-01-02T03:04:05.000Z', updatedAt: '2024-01-02T03:04:05.000Z' },
          stored,
        );
        const body = parseFrontMatter(exported).body;
        return { same: normalized(render(body)) === normalized(render(ex.markdown)), removedBySanitiser };
      });
      if (agrees.same) same.push(ex.number);
      else if (agrees.removedBySanitiser) sanitised.push(ex.number);
      else differ.set(ex.section, [...(differ.get(ex.section) ?? []), ex.number]);
    }
    const report = [...differ].map(([section, nums]) => `${section}: ${nums.length} (${nums.join(', ')})`).join('\n');
    console.log(
      `CommonMark examples: ${same.length} of ${examples.length} the same, ${sanitised.length} with raw HTML the sanitiser removes\n${report}`,
    );
    expect(same.length).toBeGreaterThanOrEqual(549);
    expect(same.length + sanitised.length).toBeGreaterThanOrEqual(609);
  },
  scaled(300_000),
);
