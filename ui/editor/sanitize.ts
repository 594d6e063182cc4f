// The one HTML sanitiser for outside HTML entering a note (paste, source mode, import,
// previews). DOMPurify does the work; this only fixes which elements, attributes and URL
// forms a note may carry.

import createDOMPurify, { type DOMPurify } from 'dompurify';

const ALLOWED_TAGS = [
  'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'em', 'u', 's', 'mark', 'code', 'a', 'img',
  'ul', 'ol', 'li', 'blockquote', 'pre', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'colgroup', 'col', 'span',
  'div', 'details', 'summary',
];
const ALLOWED_ATTR = [
  'href', 'src', 'alt', 'title', 'class', 'colspan', 'rowspan', 'target', 'rel', 'style', 'start', 'type', 'width',
  'height', 'colwidth',
];
// Dropped together with everything inside them; other refused elements keep their text.
const FORBID_CONTENTS = ['script', 'style', 'iframe', 'object', 'embed', 'form', 'input', 'button'];
const ALLOWED_URI_REGEXP = /^(?:(?:https?|vault|quillmar|asset|blob|data):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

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

function renameMarks(root: DocumentFragment): DocumentFragment {
  for (const old of Array.from(root.querySelectorAll('b, i, del, strike'))) {
    const next = old.ownerDocument.createElement(RENAMED[old.tagName]!);
    for (const a of Array.from(old.attributes)) next.setAttribute(a.name, a.value);
    next.append(...Array.from(old.childNodes));
    old.replaceWith(next);
  }
  return root;
}

/** The HTML with everything a note may not carry removed. */
export function sanitizeNoteHtml(html: string): string {
  const clean = instance().sanitize(html, CONFIG) as string;
  if (!/<(?:b|i|del|strike)[\s>]/i.test(clean)) return clean;
  const box = document.createElement('div');
  box.append(renameMarks(sanitizeNoteHtmlToFragment(clean)));
  return box.innerHTML;
}

/**
 * The text of outside HTML with no element kept: what the elements held stays (script and the
 * like go with their contents), entities come back as characters.
 */
export function sanitizedText(html: string): string {
  return instance().sanitize(html, { ...CONFIG, ALLOWED_TAGS: [], ALLOWED_ATTR: [], RETURN_DOM_FRAGMENT: true }).textContent ?? '';
}

/** The same, as nodes of this document (saves a round trip through text for large bodies). */
export function sanitizeNoteHtmlToFragment(html: string): DocumentFragment {
  return renameMarks(instance().sanitize(html, { ...CONFIG, RETURN_DOM_FRAGMENT: true }));
}
