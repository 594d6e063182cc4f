// The working layout of the main window: the banners over a row of the sidebar column, the
// note list and the editor area, each pane with its resize handle.

import { lockNotebookByHand } from '../../vault/manualLock';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { ArrowLeft, ArrowRight, ChevronsLeft, RefreshCw } from 'lucide-react';
import { dialogs, stores, windows } from '../../client/shell';
import { onWindowEvent } from '../../window/windowEvents';
import { ErrorBanner } from '../../window/ErrorBanner';
import { NotebookBanners } from '../NotebookBanners';
import { ReadOnlyUpdateBanner, UpdateBanner } from '../../features/UpdateBanners';
import { RemoveEncryptionOverlay } from '../ProgressOverlays';
import { DragLabel } from '../DragLabel';
import { framePorts } from '../../window/framePorts';
import { useTranslation } from '../../state/useTranslation';
import { translate } from '../../i18n/translator';
import { getWindowStore, useAppStore, type AppStore, type PanelWidths } from '../../state/store';
import { ManifestBanner } from '../../vault/VaultScreens';
import { NotebookUnlockDialog } from '../../vault/UnlockDialog';
import { EncryptionDialogs, openEncryptionDialog } from '../../vault/EncryptionDialogs';
import { deleteNotebookByHand, removeEncryptionByHand } from '../../vault/encryptionWiring';
import { requestNotebookForm } from '../../organise/NotebookSection';
import { Sidebar, plugFolioMembership } from '../../organise/Sidebar';
import { ActivityBar } from '../../organise/ActivityBar';
import { plugSidebarPorts } from '../../organise/sidebarPorts';
import { moveNoteToNotebook } from '../../storage/noteCopy';
import { NoteList } from '../../organise/NoteList';
import type { FacetDefinition } from '../../organise/tags';
import { TrashView } from '../../organise/TrashView';
import { MainPrismelSearch } from '../../organise/PrismelMain';
import { GlobalSearchDialog } from '../../organise/GlobalSearchDialog';
import { DiaryView } from '../../organise/DiaryView';
import { startCompactNoteListeners } from '../../organise/diaryMain';
import type { NoteEntry } from '../../state/noteEntry';
import { isEncryptedNotebook, notebookPins, pagingServices, type ListNotebook } from '../../storage/paging';
import { createMainView, type MainView } from '../../window/mainView';
import { listContent } from './listContent';
import { noteListExpansion, readColumns, readPanelWidths, type ExpansionState } from './paneWidths';
import { ResizeHandle } from './ResizeHandle';
import { folioMembershipStorage, folioRunner, storeMembership, type FolioMembershipPorts } from '../../organise/folioMembership';
import { joinMainWindow, mainJoinPorts } from './mainJoins';
import { manualRefreshAllowed } from '../../window/refreshGate';
import { plugLayoutPorts, type LayoutPorts } from './layoutPorts';
import { createNotebookRefresh, notebookRefreshPorts } from './manualRefresh';
import { scheduleTitleSave } from './EditorPane';
import { createNewNoteTypeAhead } from './newNoteTypeAhead';
import { afterEarlierKeys, watchKeys } from './earlierKeys';
import { EditorArea, LockedPlaceholder } from './EditorArea';
import { bulkTargets, createAndSelectNotebook, focusNoteBody, focusNoteTitle, openInWindow } from './mainLayoutActions';
import { SettingsScreen } from '../../features/settings/SettingsScreen';
import { getDragStore } from '../../organise/dragStore';
import './layout.css';

const views = new WeakMap<AppStore, MainView>();
// The refresh and reconcile answers made with each main view, plugged with the layout.
const refreshParts = new WeakMap<
  AppStore,
  Pick<LayoutPorts, 'refreshNotes' | 'retryPendingReopen' | 'reopenAfterOutsideChange' | 'reconcileIndexes' | 'refreshNotesAllowed'>
>();
/** The main view of a window store, made once, with its refresh wired to the frame. */
/** A facet's name as its notebook defines it; its id while the definitions are not known. */
function facetName(nb: ListNotebook | null, facetId: string): string {
  const held = (nb as { facetDefinitions?: unknown } | null)?.facetDefinitions;
  const definitions = Array.isArray(held) ? (held as FacetDefinition[]) : [];
  return definitions.find((d) => d?.id === facetId)?.name ?? facetId;
}

export function mainViewOf(store: AppStore): MainView {
  let v = views.get(store);
  if (!v) {
    const main = createMainView(store, {
      t: (key) => translate(store.getState().appLanguage, key),
      focusWindow: () => void windows.focus().catch(() => undefined),
    });
    const refresh = createNotebookRefresh(store, (refreshing) => main.view.setState({ refreshing }));
    refreshParts.set(store, {
      ...notebookRefreshPorts({
        ...refresh,
        refresh: () => (manualRefreshAllowed(store.getState(), main.view.getState()) ? refresh.refresh() : Promise.resolve()),
      }),
      ...mainJoinPorts(store, main),
    });
    joinMainWindow(store);
    // The sidebar's lock, unlock, encryption and note-copy entries reach the key and copy modules here.
    plugSidebarPorts({
      // A lock by hand: the notebook's other windows save and close first.
      lockNotebook: async (id) => void (await lockNotebookByHand(store, id)),
      unlockNotebook: (id) => main.view.setState({ unlockTarget: id }),
      setupEncryption: (id) => void openEncryptionDialog(store, main, id, 'setup'),
      rebuildEncryption: (id) => void openEncryptionDialog(store, main, id, 'rebuild'),
      deleteNotebook: async (id) => void (await deleteNotebookByHand(store, id)),
      removeEncryption: (id) =>
        void removeEncryptionByHand(store, id, {
          setTarget: (removeEncryptionTarget) => main.view.setState({ removeEncryptionTarget }),
          setProgress: (conversionProgress) => main.view.setState({ conversionProgress }),
          offerDeleteOriginal: (notebookName, finished) => main.view.setState({ decryptOriginal: { notebookName, finished } }),
        }),
      changePassword: (id) => main.view.setState({ passwordTarget: id }),
      reissueRecoveryKey: (id) => main.view.setState({ recoveryTarget: id }),
      moveNoteToNotebook: (source, from, to, vaultPath, onProgress, signal, members) =>
        moveNoteToNotebook(source, from, to, vaultPath, onProgress, signal, members),
    });
    views.set(store, main);
    v = main;
  }
  return v;
}

let membershipPorts: FolioMembershipPorts | null = null;
/** The folio module plugs its add and remove in here; until then the list offers no folio actions. */
export function setFolioMembershipPorts(p: FolioMembershipPorts | null): void {
  membershipPorts = p;
}

/** The plugged ports, else the store's actions once the storage side of membership exists. */
function membershipOf(store: AppStore): FolioMembershipPorts | null {
  if (!folioMembershipStorage()) plugFolioMembership(store);
  const storage = folioMembershipStorage();
  return membershipPorts ?? (storage ? storeMembership(store, storage) : null);
}

function storage(): Pick<Storage, 'getItem' | 'setItem'> | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function useStoredWidths(store: AppStore) {
  useEffect(() => {
    void stores
      .open('vault-settings.json')
      .get('panelWidths')
      .catch(() => null)
      .then((v) => store.setState({ panelWidths: readPanelWidths(v) }));
  }, [store]);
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
  const [expansion, setExpansionState] = useState<ExpansionState>(() => ({ expanded: false, columns: readColumns(storage()) }));
  // The steps change the pane's width in the store, so they run here and never inside React's
  // state updates, which may run during a render or more than once.
  const expansionNow = useRef(expansion);
  const setExpansion = (step: (s: ExpansionState) => ExpansionState) => {
    expansionNow.current = step(expansionNow.current);
    setExpansionState(expansionNow.current);
  };
  const [collapsed, setCollapsed] = useState(false);
  const [prismelOpen, setPrismelOpen] = useState(false);
  const typeAheadField = useRef<HTMLTextAreaElement>(null);
  const typeAhead = useMemo(
    () =>
      createNewNoteTypeAhead({
        field: () => typeAheadField.current,
        create: (title) => createNewNote(store, title),
        save: async () => void (await store.getState().saveCurrentNote()),
        show: (n) => main.noteCreated(n.id, { focusTitle: false }),
        setTitle: (n, title) => {
          const s = store.getState();
          if (s.notes.find((x) => x.id === n.id && x.notebookId === n.notebookId)?.title === title) return;
          s.updateNoteTitle(n.id, title);
          scheduleTitleSave(store);
        },
        focusTitle: (n) => focusNoteTitle(n.id),
        focusBody: (n, text) => focusNoteBody(n.id, text),
        nextFrame: () => new Promise((resolve) => requestAnimationFrame(() => resolve())),
        afterEarlierKeys,
      }),
    [store, main],
  );
  useStoredWidths(store);
  useEffect(watchKeys, []);

  useEffect(() => {
    plugLayoutPorts({
      navigateBack: () => void main.back(),
      navigateForward: () => void main.forward(),
      newNote: () => typeAhead.press(),
      newNotesSettled: () => typeAhead.settled(),
      // Ctrl+F outside the editor opens the note list's search field.
      openNoteSearch: () => main.view.setState({ searchOpenRequest: main.view.getState().searchOpenRequest + 1 }),
      ...refreshParts.get(store)!,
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
  // A drag whose release the page missed (outside any pane, or the window lost focus) ends here.
  useEffect(() => {
    const end = () => {
      const ds = getDragStore().getState();
      if (ds.isDragging || ds.dragKind !== 'none') ds.endDrag();
    };
    window.addEventListener('pointerup', end);
    window.addEventListener('blur', end);
    return () => {
      window.removeEventListener('pointerup', end);
      window.removeEventListener('blur', end);
    };
  }, []);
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
    () => noteListExpansion(storage(), (w) => void store.getState().setPanelWidths({ ...store.getState().panelWidths, noteList: w })),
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
    <div className="qm-sidebar-top">
      {!props.navigationInTitleBar && (
        <>
          <button
            type="button"
            data-testid="nav-back"
            disabled={!v.canBack}
            title={`${t('app.back')} (Alt+←)`}
            aria-label={t('app.back')}
            onClick={() => void main.back()}
          >
            <ArrowLeft size={16} aria-hidden />
          </button>
          <button
            type="button"
            data-testid="nav-forward"
            disabled={!v.canForward}
            title={`${t('app.forward')} (Alt+→)`}
            aria-label={t('app.forward')}
            onClick={() => void main.forward()}
          >
            <ArrowRight size={16} aria-hidden />
          </button>
        </>
      )}
      {!props.navigationInTitleBar && (
        <button
          type="button"
          data-testid="refresh-notes"
          title={t('app.refresh_notes')}
          aria-label={t('app.refresh_notes')}
          onClick={() => framePorts.refreshNotes()}
        >
          <RefreshCw size={16} aria-hidden className={v.refreshing || isLoading ? 'qm-spin' : undefined} />
        </button>
      )}
      {sidebarLayout === 'collapsed' && (
        <button
          type="button"
          data-testid="sidebar-collapse"
          title={t('sidebar.collapse')}
          aria-label={t('sidebar.collapse')}
          onClick={() => setCollapsed(true)}
        >
          <ChevronsLeft size={16} aria-hidden />
        </button>
      )}
    </div>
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
                    ask={(message, o) => dialogs.ask(message, { title: o.title, kind: o.kind }).catch(() => false)}
                    notify={(message, o) => dialogs.message(message, { title: o.title }).catch(() => false)}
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

export const NEW_NOTE_FOLIO_MISSING = '選択中のフォリオが見つからないため、フォリオへの追加を行いませんでした';

/** A new note in the selected notebook, added to the selected folio when there is one. */
async function createNewNote(store: AppStore, title: string): Promise<NoteEntry | null> {
  const made = await store.getState().createNewNote(title, { skipSelect: true });
  if (!made) return null;
  const folioId = store.getState().selectedFolioId;
  if (folioId) {
    const exists = (store.getState().folios as { id: string }[]).some((f) => f.id === folioId);
    if (!exists) store.getState().setError(NEW_NOTE_FOLIO_MISSING);
    else
      await membershipOf(store)?.addNoteToFolio({ noteId: made.id, notebookId: made.notebookId }, { folioId, notebookId: made.notebookId });
  }
  return made;
}
