// HTML and plain-text files as notes: the title from the file's own marks or its name, the
// body cleaned (HTML) or one paragraph per line (text). Their dates are the time of import.

import { sanitizeNoteHtml } from '../editor/sanitize';
import { textParagraph, withoutExtension, type ImportedNote } from './importedNote';

const stamp = (now: number) => new Date(now).toISOString();

/** An HTML file: title from `title`, else the first `h1`, else the file name; the body cleaned. */
export function parseHtmlNote(text: string, fileName: string, now: number): ImportedNote {
  const doc = new DOMParser().parseFromString(text, 'text/html');
  const title =
    doc.querySelector('title')?.textContent?.trim() ||
    doc.querySelector('h1')?.textContent?.trim() ||
    withoutExtension(fileName, ['.html', '.htm']);
  const hasBody = /<body[\s>]/i.test(text);
  const content = sanitizeNoteHtml(hasBody ? doc.body.innerHTML : text);
  return { title, content, createdAt: stamp(now), updatedAt: stamp(now), tags: [], sourceFormat: 'html', attachments: [], undated: true };
}

/** A text file: the first line is the title, and every line (the first too) a paragraph. */
export function parseTextNote(text: string, fileName: string, now: number): ImportedNote {
  const lines = text.replace(/^\uFEFF/, '').split(/\r\n?|\n/);
  const title = lines[0]?.trim() || withoutExtension(fileName, ['.txt']);
  return {
    title,
    content: lines.map(textParagraph).join('\n'),
    createdAt: stamp(now),
    updatedAt: stamp(now),
    tags: [],
    sourceFormat: 'txt',
    attachments: [],
    undated: true,
  };
}
