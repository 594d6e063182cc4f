// The document schema of the note editor: TipTap's nodes and marks, adjusted where the
// stored note HTML differs from the framework's defaults, plus the nodes it lacks
// (indentation, collapsible sections, highlight, kept rule attributes).

import { domIcon } from './domIcon';
import {
  Extension,
  Mark,
  Node,
  mergeAttributes,
  markInputRule,
  markPasteRule,
  type AnyExtension,
  type NodeViewRenderer,
  type PasteRule,
} from '@tiptap/core';
import Blockquote from '@tiptap/extension-blockquote';
import Bold from '@tiptap/extension-bold';
import Code from '@tiptap/extension-code';
import CodeBlock from '@tiptap/extension-code-block';
import Document from '@tiptap/extension-document';
import HardBreak from '@tiptap/extension-hard-break';
import Heading from '@tiptap/extension-heading';
import HorizontalRule from '@tiptap/extension-horizontal-rule';
import Image from '@tiptap/extension-image';
import Italic from '@tiptap/extension-italic';
import Link from '@tiptap/extension-link';
import { BulletList, ListItem, ListKeymap, OrderedList, TaskItem, TaskList } from '@tiptap/extension-list';
import Paragraph from '@tiptap/extension-paragraph';
import Strike from '@tiptap/extension-strike';
import { Table, TableCell, TableHeader, TableRow } from '@tiptap/extension-table';
import Text from '@tiptap/extension-text';
import Underline from '@tiptap/extension-underline';
import { Dropcursor, Gapcursor, TrailingNode, UndoRedo } from '@tiptap/extensions';
import { isAllowedLinkUrl } from './urls';
import { pastedLinksPlugin, type UrlFinder } from './pasteLinks';
import { HELD_SRC_ATTRIBUTE } from '../storage/storedHtml';

export const MAX_INDENT = 8;
export const CELL_MIN_WIDTH = 25;
const INDENTED = ['paragraph', 'heading', 'blockquote'];

function readIndent(element: HTMLElement): number {
  const raw = element.getAttribute('data-indent') ?? '';
  if (!/^\d+$/.test(raw.trim())) return 0;
  return Math.min(MAX_INDENT, Number(raw.trim()));
}

/** `indent` 0-8 on paragraphs, headings and block quotes. */
export const Indent = Extension.create({
  name: 'indent',
  addGlobalAttributes() {
    return [
      {
        types: INDENTED,
        attributes: {
          indent: {
            default: 0,
            parseHTML: readIndent,
            renderHTML: (attrs: Record<string, unknown>) => {
              const n = Number(attrs.indent) || 0;
              return n >= 1 ? { 'data-indent': String(n), style: `margin-left: ${2 * n}em` } : {};
            },
          },
        },
      },
    ];
  },
});

// "data-" and then letters, digits, "_", "-", "." or anything from U+00B7 upwards.
const KEPT_DATA_ATTRIBUTE = /^data-[A-Za-z0-9_.\-\u00B7-\u{10FFFF}]+$/u;

const Rule = HorizontalRule.extend({
  addAttributes() {
    return {
      dataAttributes: {
        default: {},
        parseHTML: (element: HTMLElement) => {
          const kept: Record<string, string> = {};
          for (const a of Array.from(element.attributes)) if (KEPT_DATA_ATTRIBUTE.test(a.name)) kept[a.name] = a.value;
          return kept;
        },
        renderHTML: (attrs: Record<string, unknown>) => ({ ...(attrs.dataAttributes as Record<string, string>) }),
      },
    };
  },
});

// How a list read from Markdown was written, tight ("true") or with empty lines between its
// items ("false"), so that an export writes it the same way; lists made in the editor have none.
const ListSpacing = Extension.create({
  name: 'listSpacing',
  addGlobalAttributes() {
    return [
      {
        types: ['bulletList', 'orderedList', 'taskList'],
        attributes: {
          tight: {
            default: null,
            parseHTML: (element: HTMLElement) => {
              const v = element.getAttribute('data-tight');
              return v === 'true' || v === 'false' ? v : null;
            },
            renderHTML: (attrs: Record<string, unknown>) => (attrs.tight ? { 'data-tight': attrs.tight } : {}),
          },
        },
      },
    ];
  },
});

const NoteOrderedList = OrderedList.extend({
  addAttributes() {
    const parent = this.parent?.() ?? {};
    return {
      ...parent,
      // Only an explicit `type` is kept, not one guessed from list styles.
      type: { default: null, parseHTML: (element: HTMLElement) => element.getAttribute('type') },
    };
  },
});

const NoteImage = Image.extend({
  addAttributes() {
    return {
      ...this.parent?.(),
      cover: {
        default: null,
        parseHTML: (element: HTMLElement) => element.getAttribute('data-cover-image'),
        renderHTML: (attrs: Record<string, unknown>) => (attrs.cover ? { 'data-cover-image': attrs.cover } : {}),
      },
      // The source of an encrypted image waiting for its resource list; put back on saving.
      held: {
        default: null,
        parseHTML: (element: HTMLElement) => element.getAttribute(HELD_SRC_ATTRIBUTE),
        renderHTML: (attrs: Record<string, unknown>) => (attrs.held ? { [HELD_SRC_ATTRIBUTE]: attrs.held } : {}),
      },
    };
  },
}).configure({ inline: true, allowBase64: true });

// Cells always write their spans, even the default 1.
const cellRender = (tag: 'td' | 'th') =>
  function (this: { options: { HTMLAttributes: Record<string, unknown> } }, props: { HTMLAttributes: Record<string, unknown> }) {
    return [tag, mergeAttributes(this.options.HTMLAttributes, props.HTMLAttributes), 0] as const;
  };
const NoteTableCell = TableCell.extend({ renderHTML: cellRender('td') as never });
const NoteTableHeader = TableHeader.extend({ renderHTML: cellRender('th') as never });

export const Highlight = Mark.create({
  name: 'highlight',
  parseHTML: () => [{ tag: 'mark' }],
  renderHTML: ({ HTMLAttributes }) => ['mark', HTMLAttributes, 0],
  addInputRules() {
    return [markInputRule({ find: /(?:^|\s)(==(?!\s+==)((?:[^=]+))==(?!\s+==))$/, type: this.type })];
  },
  addPasteRules() {
    return [markPasteRule({ find: /(?:^|\s)(==(?!\s+==)((?:[^=]+))==(?!\s+==))/g, type: this.type })];
  },
});

const NoteLink = Link.extend({
  // The written attributes are fixed; only the address and title are read.
  addAttributes() {
    return {
      href: { default: null, parseHTML: (element: HTMLElement) => element.getAttribute('href') },
      title: { default: null },
    };
  },
  // Pasted addresses are linked as the pasted piece is read (pasteLinks), with the address
  // finder of the framework's own paste rule, which is left out.
  addPasteRules() {
    return [];
  },
  addProseMirrorPlugins() {
    const [rule] = (Link.config.addPasteRules as (this: unknown) => PasteRule[]).call(this);
    return [...(this.parent?.() ?? []), pastedLinksPlugin(rule.find as UrlFinder, this.type)];
  },
}).configure({
  openOnClick: false,
  autolink: true,
  linkOnPaste: true,
  HTMLAttributes: { target: '_blank', rel: 'noopener noreferrer nofollow', class: 'text-vault-accent underline cursor-pointer' },
  isAllowedUri: (url) => isAllowedLinkUrl(url),
});

export const Accordion = Node.create<{ toggleLabel: () => string }>({
  name: 'accordion',
  addOptions: () => ({ toggleLabel: () => '' }),
  group: 'block',
  content: 'accordionTitle accordionContent',
  defining: true,
  addAttributes() {
    return {
      open: {
        default: true,
        parseHTML: (element: HTMLElement) => element.classList.contains('is-open'),
        renderHTML: () => ({}),
      },
    };
  },
  parseHTML: () => [{ tag: 'div.kq-accordion' }],
  renderHTML: ({ node }) => ['div', { class: node.attrs.open ? 'kq-accordion is-open' : 'kq-accordion' }, 0],
  // On screen an arrow opens and closes the section; the change is kept but not undoable.
  addNodeView() {
    const label = this.options.toggleLabel;
    return ({ node, getPos, editor }) => {
      const dom = document.createElement('div');
      const arrow = document.createElement('button');
      arrow.type = 'button';
      arrow.contentEditable = 'false';
      arrow.className = 'kq-accordion-arrow';
      arrow.append(domIcon('chevron-right', 14));
      arrow.setAttribute('aria-label', label());
      const content = document.createElement('div');
      content.className = 'kq-accordion-inner';
      dom.append(arrow, content);
      let current = node;
      const paint = () => {
        dom.className = current.attrs.open ? 'kq-accordion is-open' : 'kq-accordion';
        arrow.setAttribute('aria-expanded', current.attrs.open ? 'true' : 'false');
      };
      paint();
      arrow.addEventListener('mousedown', (e) => e.preventDefault());
      arrow.addEventListener('click', () => {
        const pos = typeof getPos === 'function' ? getPos() : undefined;
        if (pos === undefined) return;
        const tr = editor.state.tr
          .setNodeMarkup(pos, undefined, { ...current.attrs, open: !current.attrs.open })
          .setMeta('addToHistory', false);
        editor.view.dispatch(tr);
      });
      return {
        dom,
        contentDOM: content,
        update: (next) => {
          if (next.type !== current.type) return false;
          current = next;
          paint();
          return true;
        },
        ignoreMutation: (m) => m.target === arrow || arrow.contains(m.target as globalThis.Node),
        stopEvent: (e) => e.target === arrow,
      };
    };
  },
});

export const AccordionTitle = Node.create({
  name: 'accordionTitle',
  content: '(heading | paragraph)',
  defining: true,
  parseHTML: () => [{ tag: 'div.kq-accordion-header' }],
  renderHTML: () => ['div', { class: 'kq-accordion-header' }, 0],
});

export const AccordionContent = Node.create({
  name: 'accordionContent',
  content: 'block+',
  defining: true,
  parseHTML: () => [{ tag: 'div.kq-accordion-body' }],
  renderHTML: () => ['div', { class: 'kq-accordion-body' }, 0],
});

/** Every node and mark of a note body, in the form that reads and writes the stored HTML. */
export function noteSchemaExtensions(options: { imageView?: NodeViewRenderer; sectionToggleLabel?: () => string } = {}): AnyExtension[] {
  const image = options.imageView ? NoteImage.extend({ addNodeView: () => options.imageView! }) : NoteImage;
  return [
    Document,
    Paragraph,
    Text,
    Heading.configure({ levels: [1, 2, 3, 4, 5, 6] }),
    Blockquote,
    BulletList,
    NoteOrderedList,
    ListItem,
    ListKeymap,
    TaskList,
    TaskItem.configure({ nested: true }),
    ListSpacing,
    CodeBlock.configure({ languageClassPrefix: 'language-', enableTabIndentation: false }),
    Rule,
    HardBreak,
    image,
    Table.configure({ resizable: false, cellMinWidth: CELL_MIN_WIDTH, renderWrapper: false }),
    TableRow,
    NoteTableHeader,
    NoteTableCell,
    options.sectionToggleLabel ? Accordion.configure({ toggleLabel: options.sectionToggleLabel }) : Accordion,
    AccordionTitle,
    AccordionContent,
    Bold,
    Italic,
    Underline,
    Strike,
    Code,
    Highlight,
    NoteLink,
    Indent,
    TrailingNode.configure({ node: 'paragraph', notAfter: ['paragraph'] }),
    UndoRedo,
    Dropcursor,
    Gapcursor,
  ];
}
