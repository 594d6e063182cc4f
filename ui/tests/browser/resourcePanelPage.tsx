// A page with nothing but the resource panel, for the browser test: a window store on the
// real back end with one note of an encrypted notebook whose key the back end holds, as the
// unlock and the note list would leave it. `panelStore` and `loadLanguage` let the test
// switch the window's language.

import { createRoot } from 'react-dom/client';
import { PageQuestions } from '../../controls/PageQuestions';
import * as S from '../../client/sessions';
import { call, guardedDbCall } from '../../client/invoke';
import { fs } from '../../client/shell';
import { loadLanguage } from '../../i18n/translator';
import { windowPorts } from '../../window/ports';
import { createAppStore } from '../../frame/store';
import { setWindowStore, useAppStore } from '../../state/store';
import type { NoteEntry } from '../../state/noteEntry';
import { ResourcePanel } from '../../storage/ResourcePanel';
import { startMainDrive } from '../../storage/driveActions';
import { readEncryptedNoteResources } from '../../storage/resourceList';
import '../../frame/styles.css';
import { notebookRecord, noteRecord } from '../storeRecords';

async function start() {
  const q = new URLSearchParams(location.search);
  const nb = notebookRecord({ id: q.get('nbid')!, path: q.get('nb')!, isLocked: true, encryption: { file_extension: '.dat' } });
  const noteId = q.get('note')!;
  S.installNotesDbSessions();
  const store = createAppStore(windowPorts(), null);
  setWindowStore(store);
  // A page load takes the keys of the window before it: the notebook's key is made here.
  const key = await call('create_and_register_notebook_key', { notebookId: nb.id, password: 'pw' });
  await fs.writeTextFile(
    `${nb.path}/.notebookinfo`,
    JSON.stringify({ id: nb.id, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: '.dat' } }),
  );
  // The unlock registers the notebook's root, which confines what the back end opens from it.
  await call('register_notebook_root', { notebookId: nb.id, rootPath: nb.path });
  S.registerNotesDbKeyProvider(() => ({ kind: 'unlocked-notebook', notebookId: nb.id }));
  await S.notesDbOpenForNotebook(nb.path, nb.id, undefined, { allowCreate: true });
  const now = Date.now();
  await guardedDbCall('notes_db_upsert_note', nb.path, {
    row: {
      id: noteId,
      title: 'Trip photos',
      tags: '[]',
      theme: '',
      is_pinned: false,
      folio_id: null,
      sort_order: null,
      thumbnail_src: null,
      created_at: now,
      updated_at: now,
      content: '<p></p>',
      shard_num: 1,
    },
  });
  await loadLanguage('en');
  const list = await readEncryptedNoteResources(q.get('folder')!, '.dat', nb.id);
  store.setState({
    notebooks: [nb],
    unlockedKeys: { [nb.id]: true },
    notes: [
      noteRecord({
        id: noteId,
        notebookId: nb.id,
        title: 'Trip photos',
        content: '<p></p>',
        path: q.get('folder')!,
        isEncrypted: true,
        encryptedResources: list.resources,
        encryptedResourceFolders: list.resourceFolders,
      }),
    ],
    selectedNotebookId: nb.id,
    selectedNoteId: noteId,
  });
  await startMainDrive(store);
  (window as unknown as { panelStore: unknown; loadLanguage: unknown }).panelStore = store;
  (window as unknown as { loadLanguage: unknown }).loadLanguage = loadLanguage;
  const App = () => {
    const note = useAppStore((s) => (s.notes as NoteEntry[])[0] ?? null);
    return (
      <>
        <ResourcePanel note={note} />
        <PageQuestions />
      </>
    );
  };
  createRoot(document.getElementById('root')!).render(<App />);
}

void start();
