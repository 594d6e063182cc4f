// A page with nothing but the history panel, for the browser test: a window store on the
// real back end with one note of a plain notebook loaded and selected, as the note list
// and the editor would leave it.

import { createRoot } from 'react-dom/client';
import { notesDbLoadNoteContentRev } from '../../client/commands';
import * as S from '../../client/sessions';
import { loadLanguage } from '../../i18n/translator';
import { windowPorts } from '../../window/ports';
import { createAppStore } from '../../frame/store';
import { setWindowStore } from '../../state/store';
import { HistoryPanel } from '../../storage/HistoryPanel';
import { setHistorySanitizer } from '../../storage/historyView';
import { saveWindowOf } from '../../storage/save';
import { noteKey } from '../../storage/saveBase';
import { notebookRecord, noteRecord } from './../storeRecords';

// A plain stand-in for the editor's sanitiser: no scripts, frames, handlers or script URLs.
setHistorySanitizer((html) => {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  doc.querySelectorAll('script,style,iframe,object,embed,form').forEach((e) => e.remove());
  for (const el of Array.from(doc.body.querySelectorAll('*'))) {
    for (const a of Array.from(el.attributes)) if (a.name.startsWith('on') || /^\s*javascript:/i.test(a.value)) el.removeAttribute(a.name);
  }
  return doc.body.innerHTML;
});

async function start() {
  const q = new URLSearchParams(location.search);
  const nb = notebookRecord({ id: q.get('nbid')!, path: q.get('nb')! });
  const noteId = q.get('note')!;
  S.installNotesDbSessions();
  S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
  const store = createAppStore(windowPorts(), null);
  setWindowStore(store);
  const row = (await notesDbLoadNoteContentRev(nb.path, { noteId }))!;
  const key = noteKey(nb.id, noteId);
  store.setState({
    notebooks: [nb],
    notes: [noteRecord({ id: noteId, notebookId: nb.id, title: 'Versions', content: row.content, path: q.get('folder')! })],
    selectedNotebookId: nb.id,
    selectedNoteId: noteId,
    _savedContentMap: { [key]: row.content },
    _savedTitleMap: { [key]: 'Versions' },
  });
  saveWindowOf(store).registry.register(key, row.content, row.updated_at);
  await loadLanguage('en');
  createRoot(document.getElementById('root')!).render(<HistoryPanel />);
}

void start();
