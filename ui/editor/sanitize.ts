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
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  ALLOW_DATA_ATTR: true,
  FORBID_CONTENTS,
  FORBID_TAGS: FORBID_CONTENTS,
  KEEP_CONTENT: true,
  ALLOWED_URI_REGEXP,
  ADD_DATA_URI_TAGS: ['img'],
};

/** The HTML with everything a note may not carry removed. */
export function sanitizeNoteHtml(html: string): string {
  return instance().sanitize(html, CONFIG) as string;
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
  return instance().sanitize(html, { ...CONFIG, RETURN_DOM_FRAGMENT: true });
}
