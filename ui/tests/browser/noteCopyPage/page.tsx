// A page with the note list, the error banner and the copy overlay, for the browser test of
// copying notes: a plain source notebook, a plain and an encrypted destination (its key
// registered by the test) from the address, wired as the main window wires them.

import { useEffect } from 'react';
import { startWindow } from '../../../frame/startWindow';
import { getWindowStore, useAppStore } from '../../../state/store';
import { grantFsScope } from '../../../client/commands';
import { call } from '../../../client/invoke';
import { fs } from '../../../client/shell';
import * as S from '../../../client/sessions';
import { normalizePath } from '../../../client/helpers';
import { loadLanguage, isLanguageCode } from '../../../i18n/translator';
import { NoteList } from '../../../organise/NoteList';
import { ErrorBanner } from '../../../window/ErrorBanner';
import { MoveNoteOverlay } from '../../../frame/MoveNoteOverlay';
import type { NoteEntry } from '../../../state/noteEntry';
import { notebookPins, pagingServices, type ListNotebook } from '../../../storage/paging';
import '../../../frame/styles.css';
import { notebookRecord } from '../../storeRecords';
import { listWindowPorts, setListPorts } from '../../../organise/listPorts';

// The list's folio mirror and storage, as a window serves them; this page restores no order.
setListPorts(listWindowPorts());

const params = new URLSearchParams(location.search);
const vault = params.get('vault') ?? '';
const lang = params.get('lang') ?? 'en';
// The encrypted destination is made by this page: a key belongs to the window that made it.
const enc = params.get('enc') ?? 'Vault';
const encId = `NB${enc}`;
const books = [
  notebookRecord({ id: 'NBSRC', path: `${vault}/Book`, name: 'Book', emoji: '📘' }),
  notebookRecord({ id: 'NBPLAIN', path: `${vault}/Spare`, name: 'Spare', emoji: '📗' }),
  notebookRecord({
    id: encId,
    path: `${vault}/${enc}`,
    name: 'Vault',
    emoji: '🔒',
    isLocked: true,
    encryption: { file_extension: '.dat' },
  }),
];

let setUp: Promise<void> | null = null;

function Harness() {
  const notes = useAppStore((s) => s.notes as NoteEntry[]);
  const notebooks = useAppStore((s) => s.notebooks as ListNotebook[]);
  const selectedNoteId = useAppStore((s) => s.selectedNoteId);
  const selectedNotebookId = useAppStore((s) => s.selectedNotebookId);
  const isLoading = useAppStore((s) => s.isLoadingNotes);
  const unlocked = useAppStore((s) => s.unlockedKeys);
  useEffect(() => {
    const store = getWindowStore();
    S.installNotesDbSessions(() => undefined);
    S.registerNotesDbKeyProvider(
      S.listedNotebookKeyProvider(
        (path) => {
          const nb = books.find((b) => normalizePath(b.path) === path);
          return nb ? { id: nb.id, encrypted: nb.isLocked } : null;
        },
        (id) => id in store.getState().unlockedKeys,
      ),
    );
    // Strict mode runs the effect twice; the notebook and its key are made once.
    setUp ??= (async () => {
      await grantFsScope({ path: vault });
      const encPath = `${vault}/${enc}`;
      await fs.mkdir(encPath, { recursive: true });
      const key = await call('create_and_register_notebook_key', { notebookId: encId, password: 'pw' });
      await fs.writeTextFile(
        `${encPath}/.notebookinfo`,
        JSON.stringify({ id: encId, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: '.dat' } }),
      );
      await S.notesDbOpenForNotebook(encPath, encId, undefined, { allowCreate: true });
      if (isLanguageCode(lang)) {
        await loadLanguage(lang);
        store.setState({ appLanguage: lang });
      }
      store.setState({ vaultPath: vault, notebooks: books, unlockedKeys: { [encId]: true }, selectedNotebookId: 'NBSRC' });
      await pagingServices(store).loadFirstPage('NBSRC');
    })();
    void setUp;
  }, []);
  const nb = notebooks[0];
  return (
    <div style={{ width: 360, height: '100vh', display: 'flex', flexDirection: 'column' }}>
      <ErrorBanner isMain />
      <NoteList
        notes={notes}
        notebooks={notebooks}
        selectedNoteId={selectedNoteId}
        selectedNotebookId={selectedNotebookId}
        selectedFolioId={null}
        isLoading={isLoading || !nb}
        notebookName={nb?.name}
        pinnedNoteIds={notebookPins(nb)}
        unlockedNotebookIds={Object.keys(unlocked)}
        onSelectNote={(id) => getWindowStore().setState({ selectedNoteId: id })}
        onDeleteNote={() => undefined}
        ask={async () => true}
        onMoveNoteToNotebook={(id, target) => getWindowStore().getState().moveNoteToNotebook(id, target)}
      />
      <MoveNoteOverlay />
    </div>
  );
}

startWindow(<Harness />);

// The test switches the window's language without a reload (the key stays with the window).
Object.assign(window, {
  setLanguage: async (code: string) => {
    if (!isLanguageCode(code)) return;
    await loadLanguage(code);
    getWindowStore().setState({ appLanguage: code });
  },
});
