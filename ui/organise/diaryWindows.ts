// What both diary windows (the main window's diary view and the compact post window) use: the
// failure message, the note link on the clipboard, and the notebook's labels.

import { useMemo } from 'react';
import { pageDialogs } from '../controls/PageQuestions';
import { useAppStore } from '../state/store';
import { noteLinkUrl } from '../editor/urls';
import type { DiaryLabel } from './DiaryParts';
import type { NoteEntry } from '../state/noteEntry';
import type { ListNotebook } from '../storage/paging';

/** Failures of posts and deletions are shown in the window's own notice. */
export function showDiaryFailure(text: string): void {
  void pageDialogs.message(text, { title: 'Quillmar', kind: 'error' }).catch(() => undefined);
}

/** The note link of an entry on the clipboard, as HTML and as text; the text alone when the rich form fails. */
export async function copyNoteLink(nb: ListNotebook, note: Pick<NoteEntry, 'id' | 'title'>, untitled: string): Promise<void> {
  const url = noteLinkUrl(nb.persistentId ?? nb.id, note.id);
  const title = (note.title || untitled).slice(0, 50);
  const html = `<a href="${url}">${title.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</a>`;
  try {
    await navigator.clipboard.write([
      new ClipboardItem({ 'text/html': new Blob([html], { type: 'text/html' }), 'text/plain': new Blob([url], { type: 'text/plain' }) }),
    ]);
  } catch {
    await navigator.clipboard.writeText(url).catch(() => undefined);
  }
}

export function useDiaryLabels(notebookId: string | null): DiaryLabel[] {
  const folios = useAppStore((s) => s.folios as { id: string; notebookId?: string; name?: string; color?: string }[]);
  return useMemo(
    () => folios.filter((f) => f.notebookId === notebookId).map((f) => ({ id: f.id, name: f.name ?? '', color: f.color })),
    [folios, notebookId],
  );
}
