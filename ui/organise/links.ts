// The clipboard forms of a note link.

import { noteDisplayTitle } from '../storage/order';
import type { NoteEntry } from '../state/noteEntry';

const HTML_ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const escapeHtml = (s: string) => s.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]!);

export interface LinkForms {
  html: string;
  plain: string;
}

/** The title is escaped in the HTML form, so that a title can never add markup where it is pasted. */
export function noteLinkForms(
  note: Pick<NoteEntry, 'id' | 'title' | 'preview'>,
  persistentNotebookId: string | null | undefined,
  untitled: string,
): LinkForms {
  const shown = noteDisplayTitle(note, 50).trim() === '' ? untitled : noteDisplayTitle(note, 50);
  if (!persistentNotebookId) {
    const both = `[[${shown}]]`;
    return { html: escapeHtml(both), plain: both };
  }
  const link = `quillmar://note/${persistentNotebookId}/${note.id}`;
  return { html: `<a href="${escapeHtml(link)}">${escapeHtml(shown)}</a>`, plain: link };
}

export function joinLinkForms(forms: LinkForms[]): LinkForms {
  return { html: forms.map((f) => f.html).join('<br>'), plain: forms.map((f) => f.plain).join('\n') };
}
