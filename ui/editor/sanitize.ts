// The one HTML sanitiser for outside HTML entering a note (paste, source mode, import,
// previews). DOMPurify does the work; this only fixes which elements, attributes and URL
// forms a note may carry.

import createDOMPurify, { type DOMPurify } from 'dompurify';

const ALLOWED_TAGS = [
  'p',
  'br',
  'hr',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'strong',
  'em',
  'u',
  's',
  'mark',
  'code',
  'a',
  'img',
  'ul',
  'ol',
  'li',
  'blockquote',
  'pre',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
  'colgroup',
  'col',
  'span',
  'div',
  'details',
  'summary',
];
const ALLOWED_ATTR = [
  'href',
  'src',
  'alt',
  'title',
  'class',
  'colspan',
  'rowspan',
  'target',
  'rel',
  'style',
  'start',
  'type',
  'width',
  'height',
  'colwidth',
];
// Dropped together with everything inside them; other refused elements keep their text.
const FORBID_CONTENTS = ['script', 'style', 'iframe', 'object', 'embed', 'form', 'input', 'button'];
// Addresses with a scheme pass only for the schemes listed; one without a scheme (relative,
// a fragment) passes. A data: address passes on an image only (ADD_DATA_URI_TAGS below),
// so a link can never carry a page of its own.
const ALLOWED_URI_REGEXP = /^(?:(?:https?|mailto|vault|quillmar|asset|blob):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

// Outside HTML often marks bold, italics and strike-through with the older elements; they
// pass the sanitiser only to be renamed to the ones a note carries, so the marks are kept.
const RENAMED: Record<string, string> = { B: 'strong', I: 'em', DEL: 's', STRIKE: 's' };

let purifier: DOMPurify | null = null;
let purifierWindow: Window | null = null;

function instance(): DOMPurify {
  const win = globalThis.window;
  if (!purifier || purifierWindow !== win) {
    purifier = createDOMPurify(win);
    purifierWindow = win;
  }
  return purifier;
}

const CONFIG = {
  ALLOWED_TAGS: [...ALLOWED_TAGS, ...Object.keys(RENAMED).map((t) => t.toLowerCase())],
  ALLOWED_ATTR,
  ALLOW_DATA_ATTR: true,
  FORBID_CONTENTS,
  FORBID_TAGS: FORBID_CONTENTS,
  KEEP_CONTENT: true,
  ALLOWED_URI_REGEXP,
  ADD_DATA_URI_TAGS: ['img'],
};

function renameMarks<T extends ParentNode>(root: T): T {
  for (const old of Array.from(root.querySelectorAll('b, i, del, strike'))) {
    const next = old.ownerDocument.createElement(RENAMED[old.tagName]!);
    for (const a of Array.from(old.attributes)) next.setAttribute(a.name, a.value);
    next.append(...Array.from(old.childNodes));
    old.replaceWith(next);
  }
  return root;
}

/**
 * The HTML with everything a note may not carry removed. One pass of the sanitiser over one
 * parse: the older marks are renamed in its result before it is written out as text.
 */
export function sanitizeNoteHtml(html: string): string {
  return sanitizeNoteHtmlToElement(html).innerHTML;
}

/**
 * The text of outside HTML with no element kept: what the elements held stays (script and the
 * like go with their contents), entities come back as characters.
 */
export function sanitizedText(html: string): string {
  return instance().sanitize(html, { ...CONFIG, ALLOWED_TAGS: [], ALLOWED_ATTR: [], RETURN_DOM_FRAGMENT: true }).textContent ?? '';
}

// The parse's own body element, the root of the walk, is let through here: refused, it would
// be copied whole to keep what it holds, and the copy thrown away. A text/html parse makes no
// other body element (a "<body>" tag inside the input only adds attributes to this one, and
// those are cleaned like any element's), and the body itself is never part of the result.
const ELEMENT_CONFIG = { ...CONFIG, ALLOWED_TAGS: [...CONFIG.ALLOWED_TAGS, 'body'] };

/**
 * The same, as the body element of a document of its own that holds the cleaned nodes. Saves
 * a round trip through text for large bodies; and as that document shows nothing, its images
 * load nothing until the editor draws them.
 */
export function sanitizeNoteHtmlToElement(html: string): HTMLElement {
  const body = instance().sanitize(html, { ...ELEMENT_CONFIG, RETURN_DOM: true }) as HTMLElement | null;
  // HTML the parser reads as a frame set has no body: nothing of it is kept, as in the text form.
  return renameMarks(body ?? document.implementation.createHTMLDocument('').body);
}
