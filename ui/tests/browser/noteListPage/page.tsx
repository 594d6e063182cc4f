// A page that shows only the note list, for the browser tests: the notebook folder comes
// from the address, the store is wired as the main window wires it, and the first page is
// loaded as a notebook selection does.

import { useEffect, useState } from 'react';
import { startWindow } from '../../../frame/startWindow';
import { getWindowStore, useAppStore } from '../../../state/store';
import { grantFsScope } from '../../../client/commands';
import { call } from '../../../client/invoke';
import * as S from '../../../client/sessions';
import { NoteList } from '../../../organise/NoteList';
import { GlobalSearchDialog } from '../../../organise/GlobalSearchDialog';
import type { NoteEntry } from '../../../state/noteEntry';
import { notebookPins, pagingServices, type ListNotebook } from '../../../storage/paging';
import '../../../frame/styles.css';
import { notebookRecord } from '../../storeRecords';
import { listWindowPorts, setListPorts } from '../../../organise/listPorts';

// The list's folio mirror and storage, as a window serves them; this page restores no order.
setListPorts(listWindowPorts());

const params = new URLSearchParams(location.search);
const notebookPath = params.get('nb') ?? '';

function Harness() {
  const notes = useAppStore((s) => s.notes as NoteEntry[]);
  const notebooks = useAppStore((s) => s.notebooks as ListNotebook[]);
  const selectedNoteId = useAppStore((s) => s.selectedNoteId);
  const selectedNotebookId = useAppStore((s) => s.selectedNotebookId);
  const isLoading = useAppStore((s) => s.isLoadingNotes);
  useEffect(() => {
    const store = getWindowStore();
    S.installNotesDbSessions(() => undefined);
    S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    void grantFsScope({ path: notebookPath }).then(async () => {
      store.setState({
        notebooks: [notebookRecord({ id: 'NB', path: notebookPath, name: 'Book', persistentId: 'P-1' })],
        selectedNotebookId: 'NB',
      });
      await pagingServices(store).loadFirstPage('NB');
    });
  }, []);
  const nb = notebooks[0];
  const [searching, setSearching] = useState(false);
  // What the list asked and moved to the trash, for the test to read.
  const [questions, setQuestions] = useState<string[]>([]);
  const [deleted, setDeleted] = useState<string[]>([]);
  const [scrollRequest, setScrollRequest] = useState(0);
  useEffect(() => {
    // The test selects a note by id and asks for it to be brought into view.
    Object.assign(window, {
      showNote: (id: string) => (getWindowStore().setState({ selectedNoteId: id }), setScrollRequest((n) => n + 1)),
    });
  }, []);
  return (
    <div
      style={{ width: 320, height: '100vh', display: 'flex', flexDirection: 'column' }}
      data-selected-note={selectedNoteId ?? ''}
      data-questions={JSON.stringify(questions)}
      data-deleted={JSON.stringify(deleted)}
    >
      <button type="button" data-testid="open-global-search" onClick={() => setSearching(true)}>
        search
      </button>
      {searching && (
        <GlobalSearchDialog onClose={() => setSearching(false)} onOpenNote={(n) => getWindowStore().setState({ selectedNoteId: n.id })} />
      )}
      <NoteList
        notes={notes}
        notebooks={notebooks}
        selectedNoteId={selectedNoteId}
        selectedNotebookId={selectedNotebookId}
        selectedFolioId={null}
        isLoading={isLoading || !nb}
        notebookName={nb?.name}
        pinnedNoteIds={notebookPins(nb)}
        onSelectNote={(id) => getWindowStore().setState({ selectedNoteId: id })}
        onDeleteNote={(id) => setDeleted((d) => [...d, id])}
        ask={async (message) => (setQuestions((q) => [...q, message]), true)}
        onOpenInWindow={() => undefined}
        onTogglePin={(ref) => void getWindowStore().getState().togglePinNote(ref.noteId, ref.notebookId)}
        scrollToSelected={scrollRequest}
      />
    </div>
  );
}

startWindow(<Harness />);

// For the benchmark: the page's own store, paging and command call.
Object.assign(window, { noteListPage: { store: () => getWindowStore(), paging: () => pagingServices(getWindowStore()), call } });
