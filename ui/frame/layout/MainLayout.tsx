// The working layout of the main window: the banners over a row of the sidebar column, the
// note list and the editor area, each pane with its resize handle.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { onWindowEvent } from '../../window/windowEvents';
import { ErrorBanner } from '../../window/ErrorBanner';
import { NotebookBanners } from '../NotebookBanners';
import { ReadOnlyUpdateBanner, UpdateBanner } from '../../features/UpdateBanners';
import { RemoveEncryptionOverlay } from '../ProgressOverlays';
import { DragLabel } from '../DragLabel';
import { pageDialogs } from '../../controls/PageQuestions';
import { useTranslation } from '../../state/useTranslation';
import { getWindowStore, useAppStore, type PanelWidths } from '../../state/store';
import { ManifestBanner } from '../../vault/VaultScreens';
import { NotebookUnlockDialog } from '../../vault/UnlockDialog';
import { EncryptionDialogs } from '../../vault/EncryptionDialogs';
import { requestNotebookForm } from '../../organise/NotebookSection';
import { Sidebar } from '../../organise/Sidebar';
import { ActivityBar } from '../../organise/ActivityBar';
import { NoteList } from '../../organise/NoteList';
import type { FacetDefinition } from '../../organise/tags';
import { TrashView } from '../../organise/TrashView';
import { MainPrismelSearch } from '../../organise/PrismelMain';
import { GlobalSearchDialog } from '../../organise/GlobalSearchDialog';
import { DiaryView } from '../../organise/DiaryView';
import { startCompactNoteListeners } from '../../organise/diaryMain';
import { isEncryptedNotebook, notebookPins, pagingServices, type ListNotebook } from '../../storage/paging';
import { listContent } from './listContent';
import { noteListExpansion, readColumns, type ExpansionState } from './paneWidths';
import { ResizeHandle } from './ResizeHandle';
import { folioRunner } from '../../organise/folioMembership';
import { plugLayoutPorts } from './layoutPorts';
import { watchKeys } from './earlierKeys';
import { EditorArea, LockedPlaceholder } from './EditorArea';
import { LayoutTopBar } from './LayoutTopBar';
import { bulkTargets, createAndSelectNotebook, openInWindow } from './mainLayoutActions';
import { mainViewOf, membershipOf, refreshPartsOf } from './mainWindowView';
import { localSettings, useMissedDragEnd, useNewNoteTypeAhead, useStoredWidths } from './mainLayoutHooks';
import { SettingsScreen } from '../../features/settings/SettingsScreen';
import './layout.css';

/** A facet's name as its notebook defines it; its id while the definitions are not known. */
function facetName(nb: ListNotebook | null, facetId: string): string {
  const held = (nb as { facetDefinitions?: unknown } | null)?.facetDefinitions;
  const definitions = Array.isArray(held) ? (held as FacetDefinition[]) : [];
  return definitions.find((d) => d?.id === facetId)?.name ?? facetId;
}

export function MainLayout(props: { navigationInTitleBar: boolean }) {
  const t = useTranslation();
  const store = getWindowStore();
  const main = mainViewOf(store);
  const v = useStore(main.view);
  const fontSize = useAppStore((s) => s.globalFontSize);
  const loaded = useAppStore((s) => s.isLoaded);
  const widths = useAppStore((s) => s.panelWidths);
  const setPanelWidths = useAppStore((s) => s.setPanelWidths);
  const sidebarLayout = useAppStore((s) => s.sidebarLayout);
  const notebooks = useAppStore((s) => s.notebooks as ListNotebook[]);
  const selectedNotebookId = useAppStore((s) => s.selectedNotebookId);
  const selectedNoteId = useAppStore((s) => s.selectedNoteId);
  const selectedFolioId = useAppStore((s) => s.selectedFolioId);
  const notes = useAppStore((s) => s.notes);
  const folios = useAppStore((s) => s.folios);
  const isLoading = useAppStore((s) => s.isLoadingNotes);
  const unlocked = useAppStore((s) => s.unlockedKeys);
  const [expansion, setExpansionState] = useState<ExpansionState>(() => ({ expanded: false, columns: readColumns(localSettings()) }));
  // The steps change the pane's width in the store, so they run here and never inside React's
  // state updates, which may run during a render or more than once.
  const expansionNow = useRef(expansion);
  const setExpansion = (step: (s: ExpansionState) => ExpansionState) => {
    expansionNow.current = step(expansionNow.current);
    setExpansionState(expansionNow.current);
  };
  const [collapsed, setCollapsed] = useState(false);
  const [prismelOpen, setPrismelOpen] = useState(false);
  const { field: typeAheadField, typeAhead } = useNewNoteTypeAhead(store, main);
  useStoredWidths(store);
  useMissedDragEnd();
  useEffect(watchKeys, []);

  useEffect(() => {
    plugLayoutPorts({
      navigateBack: () => void main.back(),
      navigateForward: () => void main.forward(),
      newNote: () => typeAhead.press(),
      newNotesSettled: () => typeAhead.settled(),
      // Ctrl+F outside the editor opens the note list's search field.
      openNoteSearch: () => main.view.setState({ searchOpenRequest: main.view.getState().searchOpenRequest + 1 }),
      ...refreshPartsOf(store),
    });
    // Note windows ask the main window to show a folio, a tag, a facet value or a note's resources.
    const releases = [
      onWindowEvent('navigate-to-folio', (p) => void main.navigateToFolio(p.notebookId, p.folioId)),
      onWindowEvent('navigate-to-tag', (p) => void main.navigateToTag(p.notebookId, p.tag)),
      onWindowEvent('navigate-to-facet', (p) => void main.navigateToFacet(p.notebookId, { facetId: p.facetId, value: p.value })),
      onWindowEvent('navigate-to-note-resource', (p) => void main.navigateToNoteResource(p.notebookId, p.noteId)),
      onWindowEvent('navigate-to-note', (p) => void main.navigateToNoteLink(p.notebookId, p.noteId, p.persistentId)),
      startCompactNoteListeners(store),
    ];
    return () => {
      plugLayoutPorts(null);
      releases.forEach((r) => void r.then((release) => release()).catch(() => undefined));
    };
  }, [main, typeAhead, store]);
  // Switching to the pinned layout always shows the sidebar.
  useEffect(() => void (sidebarLayout === 'pinned' && setCollapsed(false)), [sidebarLayout]);

  const setWidths = (w: PanelWidths) => void setPanelWidths(w);
  // Without a notebook a first note has nowhere to go: the sidebar's new-notebook form opens.
  const openNotebookForm = () => {
    setCollapsed(false);
    if (!requestNotebookForm()) requestAnimationFrame(() => void requestNotebookForm());
  };
  const closeUnlock = useMemo(() => () => main.view.setState({ unlockTarget: null }), [main]);
  const openSettings = useMemo(() => () => main.view.setState({ settingsOpen: true }), [main]);
  const openSearch = useMemo(() => () => main.view.setState({ searchDialogOpen: true }), [main]);
  const closeSearch = useMemo(() => () => main.view.setState({ searchDialogOpen: false }), [main]);
  const expand = useMemo(
    () => noteListExpansion(localSettings(), (w) => void store.getState().setPanelWidths({ ...store.getState().panelWidths, noteList: w })),
    [store],
  );
  const nb = notebooks.find((n) => n.id === selectedNotebookId) ?? null;
  const locked = nb !== null && isEncryptedNotebook(nb) && unlocked[nb.id] === undefined;
  const isDiary = nb?.theme === 'diary';
  const showDiary = isDiary && !v.diaryEditorOpen;
  const listed = useMemo(
    () =>
      listContent(notes, { home: v.sidebarItem === 'home', notebookId: selectedNotebookId, tag: v.selectedTag, facet: v.selectedFacet }),
    [notes, v.sidebarItem, selectedNotebookId, v.selectedTag, v.selectedFacet],
  );
  const shownNote =
    notes.find((n) => n.id === selectedNoteId && n.notebookId === selectedNotebookId) ?? notes.find((n) => n.id === selectedNoteId) ?? null;
  const folio = folios.find((f) => f.id === selectedFolioId);
  const inNotebook = notes.filter((n) => n.id === selectedNoteId && n.notebookId === selectedNotebookId);
  const folioNote = inNotebook.length === 1 ? inNotebook[0]! : null;
  const membership = membershipOf(store);
  const runner = membership ? folioRunner(store, membership) : null;

  // The image search belongs to the notebook it was opened in.
  useEffect(() => setPrismelOpen(false), [selectedNotebookId]);

  // A folio, tag or facet filter needs every note of the notebook.
  useEffect(() => {
    if (selectedNotebookId && (selectedFolioId || v.selectedTag || v.selectedFacet))
      void pagingServices(store)
        .promoteCurrentNotebookToFullLoad()
        .catch(() => undefined);
  }, [store, selectedNotebookId, selectedFolioId, v.selectedTag, v.selectedFacet]);

  const topBar = (
    <LayoutTopBar
      main={main}
      navigationInTitleBar={props.navigationInTitleBar}
      collapsible={sidebarLayout === 'collapsed'}
      onCollapse={() => setCollapsed(true)}
    />
  );

  return (
    <div className="qm-layout qm-fullheight" data-testid="vault-open" data-loaded={loaded ? 'true' : 'false'} style={{ fontSize }}>
      <ErrorBanner isMain />
      <UpdateBanner />
      <ManifestBanner />
      <NotebookBanners />
      <ReadOnlyUpdateBanner notebookId={selectedNotebookId} />
      {/* Takes what is typed after "+" until the new note's title field is there. */}
      <textarea
        ref={typeAheadField}
        className="qm-typeahead"
        data-testid="new-note-typeahead"
        aria-label={t('editor.ph.title')}
        tabIndex={-1}
        rows={1}
      />
      <div className="qm-main-row">
        {sidebarLayout === 'collapsed' && collapsed ? (
          <ActivityBar
            main={main}
            store={store}
            topBar={null}
            membership={runner}
            onCreateNotebook={(fields) => void createAndSelectNotebook(store, main, fields)}
            onExpand={() => setCollapsed(false)}
            onOpenSettings={openSettings}
            onOpenSearch={openSearch}
          />
        ) : (
          <>
            <Sidebar
              main={main}
              store={store}
              topBar={topBar}
              width={widths.sidebar}
              membership={runner}
              onCreateNotebook={(fields) => void createAndSelectNotebook(store, main, fields)}
              onOpenSettings={openSettings}
              onOpenSearch={openSearch}
            />
            <ResizeHandle pane="sidebar" edge="right" width={widths.sidebar} onWidth={(w) => setWidths({ ...widths, sidebar: w })} />
          </>
        )}
        {v.sidebarItem === 'trash' ? (
          <TrashView store={store} />
        ) : locked ? (
          <LockedPlaceholder onUnlock={() => main.view.setState({ unlockTarget: nb.id })} />
        ) : (
          <main className="qm-main-area">
            {!isDiary && (
              <>
                <div className="qm-note-list-pane" data-testid="note-list-pane" style={{ width: widths.noteList }}>
                  <NoteList
                    notes={listed}
                    notebooks={notebooks}
                    selectedNoteId={selectedNoteId}
                    selectedNotebookId={selectedNotebookId}
                    selectedFolioId={selectedFolioId}
                    folioName={typeof folio?.name === 'string' ? folio.name : undefined}
                    isLoading={isLoading}
                    notebookName={nb?.name}
                    activeTagLabel={v.selectedTag}
                    activeFacetLabel={
                      v.selectedFacet ? { className: facetName(nb, v.selectedFacet.facetId), value: v.selectedFacet.value } : null
                    }
                    folios={folios}
                    pinnedNoteIds={notebookPins(nb)}
                    unlockedNotebookIds={Object.keys(unlocked)}
                    scrollToSelected={v.scrollToSelected}
                    isExpanded={expansion.expanded}
                    expandedColumns={expansion.columns}
                    requestSearchOpen={v.searchOpenRequest}
                    onSelectNote={(id) => void main.selectNote(id)}
                    onTogglePin={(ref) => void store.getState().togglePinNote(ref.noteId, ref.notebookId, store.getState().selectedFolioId)}
                    onDeleteNote={(id) => void store.getState().deleteNoteById(id)}
                    ask={(message, o) => pageDialogs.ask(message, { title: o.title, kind: o.kind }).catch(() => false)}
                    notify={(message, o) => pageDialogs.message(message, { title: o.title }).catch(() => false)}
                    onCreateNote={(pressedAt) => (nb === null ? openNotebookForm() : void typeAhead.press(pressedAt))}
                    onDoubleClickNote={(n) => void openInWindow(store, n)}
                    onOpenInWindow={(n) => void openInWindow(store, n)}
                    onToggleExpand={() => setExpansion((s) => expand.toggle(s, widths.noteList))}
                    onSetExpandedColumns={(n) => setExpansion((s) => expand.setColumns(s, n === 4 || n === 5 ? n : 3))}
                    onViewModeChange={(mode) => setExpansion((s) => expand.viewMode(s, mode, store.getState().panelWidths.noteList))}
                    onAddNotesToFolio={runner ? (refs, f) => runner.add(refs, f) : undefined}
                    onRemoveNotesFromFolio={runner ? (refs, f) => runner.remove(refs, f) : undefined}
                    onMoveNoteToNotebook={(id, notebookId) => store.getState().moveNoteToNotebook(id, notebookId)}
                    onOpenPrismelSearch={nb && v.sidebarItem !== 'home' ? () => setPrismelOpen(true) : undefined}
                    getBulkTargetNoteIds={({ isSearching }) =>
                      isSearching || v.sidebarItem === 'home' ? [] : bulkTargets(listed, selectedNotebookId, selectedFolioId)
                    }
                  />
                </div>
                <ResizeHandle
                  pane="noteList"
                  edge="right"
                  width={widths.noteList}
                  onWidth={(w) => expand.resized(expansionNow.current, w)}
                  onReset={(w) => setWidths({ ...store.getState().panelWidths, noteList: w })}
                />
              </>
            )}
            {showDiary && nb && (
              <DiaryView
                store={store}
                notebook={nb}
                onOpenEditor={(id) => void main.selectNote(id).then(() => main.view.setState({ diaryEditorOpen: true }))}
              />
            )}
            {isDiary && !showDiary && (
              <button
                type="button"
                className="qm-diary-back"
                data-testid="diary-back"
                onClick={() => main.view.setState({ diaryEditorOpen: false })}
              >
                {t('diary.back_to_diary')}
              </button>
            )}
            {!showDiary && (
              <EditorArea main={main} note={shownNote} folioNote={folioNote} widths={widths} setWidths={setWidths} membership={runner} />
            )}
          </main>
        )}
      </div>
      {v.searchDialogOpen && (
        <GlobalSearchDialog
          onClose={closeSearch}
          onOpenNote={(n) => void main.openSearchResult(n.id, n.notebookId)}
          onOpenPrismelSearch={nb && v.sidebarItem !== 'home' ? () => (closeSearch(), setPrismelOpen(true)) : undefined}
        />
      )}
      {prismelOpen && nb && !locked && <MainPrismelSearch key={nb.id} notebook={nb} onClose={() => setPrismelOpen(false)} />}
      {v.unlockTarget && <NotebookUnlockDialog key={v.unlockTarget} notebookId={v.unlockTarget} onClose={closeUnlock} />}
      <EncryptionDialogs main={main} store={store} />
      {v.settingsOpen && <SettingsScreen onClose={() => main.view.setState({ settingsOpen: false })} />}
      <RemoveEncryptionOverlay target={v.removeEncryptionTarget} progress={v.conversionProgress} />
      <DragLabel />
    </div>
  );
}
