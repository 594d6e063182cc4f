// The middle pane: the notes of the selected notebook filtered, ordered, pinned first, in
// one of four row styles; selection, keys, the context menu and dragging.

import { useMemo, useRef } from 'react';
import { useStore } from 'zustand';
import { getWindowStore, useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { buildCustomOrderScope } from '../client/errors';
import { getDragStore } from './dragStore';
import { randomOrderKey } from '../storage/order';
import { readListFolio } from './actions';
import { ROW_HEIGHT } from './windowing';
import { useRowDrag } from './noteListDrag';
import { useNoteListKeys } from './noteListKeys';
import { rowClickHandler, useNoteListSelection } from './noteListSelection';
import { useLoadingGiveUp, useNoteListPaging } from './noteListLoading';
import { rowMenuActions } from './noteListMenuActions';
import { BulkOverlay, useNoteListBulk } from './noteListBulk';
import { useScrollToSelected } from './noteListScroll';
import { NoteListRows, thumbnailNotebookOf } from './NoteListRows';
import type { NoteListProps } from './noteListProps';
import { useNoteListView } from './useNoteListView';
import { useNoteListRows } from './useNoteListRows';
import { useNoteListSearch } from './NoteListSearch';
import { NoteListHeader } from './NoteListHeader';
import { NoteRowMenus, useNoteRowMenus } from './NoteRowMenu';
import type { RowContext } from './NoteRow';
import './noteList.css';

export type { MenuState, NoteListProps } from './noteListProps';
export { listDate } from './NoteRow';

export function NoteList(props: NoteListProps) {
  const t = useTranslation();
  const folios = useMemo(() => (props.folios ?? []).map(readListFolio), [props.folios]);
  const store = getWindowStore();
  const language = useAppStore((s) => s.appLanguage);
  const drag = useStore(getDragStore());
  const nb = props.selectedNotebookId ? (props.notebooks.find((n) => n.id === props.selectedNotebookId) ?? null) : null;
  const folio = props.selectedFolioId ? (folios.find((f) => f.id === props.selectedFolioId) ?? null) : null;
  const scope = buildCustomOrderScope(props.selectedFolioId, props.selectedNotebookId);
  // Order, settings, search and selection start again when the list shows another scope.
  const resetKey = JSON.stringify([scope, nb?.path, props.notebookName, props.activeTagLabel, props.activeFacetLabel?.value]);
  const storageKey = randomOrderKey(props.selectedNotebookId, props.selectedFolioId);

  const view = useNoteListView({
    nb,
    folio,
    folios,
    scope,
    resetKey,
    selectedFolioId: props.selectedFolioId,
    storageKey,
    onViewModeChange: props.onViewModeChange,
  });
  const { order, viewMode, sortMode, settingsScope } = view;
  // Operations that need every note.
  const needsFull =
    sortMode === 'custom' || sortMode === 'random' || !!props.selectedFolioId || !!props.activeTagLabel || !!props.activeFacetLabel;
  const { pagination, isFullyLoaded, fullLoad, unlockLoading, paging, scrollRef, sentinelRef, loadingRef } = useNoteListPaging(
    store,
    props.selectedNotebookId,
    nb,
    needsFull,
  );
  const search = useNoteListSearch(resetKey, props.requestSearchOpen);
  const { query, isSearching } = search;
  const rows = useNoteListRows({
    notes: props.notes,
    query,
    selectedFolioId: props.selectedFolioId,
    folio,
    pinnedNoteIds: props.pinnedNoteIds,
    sortMode,
    order,
    randomOrder: view.randomOrder,
    storeRandom: view.storeRandom,
    settingsScope,
    scope,
    isFullyLoaded,
  });
  const { deferred, filtered, pinned, rest, displayed, displayedIds } = rows;
  const { selection, setSelection, selectionRef, focusableRow, setFocusedRow } = useNoteListSelection(
    resetKey,
    displayedIds,
    props.selectedNoteId,
  );
  const menus = useNoteRowMenus();
  const isFiltering = isSearching || !!props.activeTagLabel || !!props.activeFacetLabel;

  const { overlay, deleting, bulk } = useNoteListBulk({
    store,
    resetKey,
    isSearching,
    selectionRef,
    setSelection,
    getBulkTargetNoteIds: props.getBulkTargetNoteIds,
    ask: props.ask,
  });
  // ---- Context menu actions
  const actions = rowMenuActions({
    props,
    t,
    language,
    store,
    order,
    nb,
    folios,
    displayed,
    displayedIds,
    filtered,
    isSearching,
    selection,
    setSelection,
    deleting,
    bulk,
  });
  // The keyboard handler is bound once per change of its dependencies; it deletes with the newest render's texts and handlers.
  const bulkDeleteNow = useRef(actions.bulkDelete);
  bulkDeleteNow.current = actions.bulkDelete;
  // Window keys while the list is mounted.
  const { contextMenu, picker, setContextMenu, setPicker } = menus;
  useNoteListKeys({
    searchShortcut: props.searchShortcut,
    selectedNoteId: props.selectedNoteId,
    displayedIds,
    contextMenu,
    picker,
    selection,
    paging,
    searchRef: search.searchRef,
    setSearchOpen: search.setSearchOpen,
    setSelection,
    setPicker,
    setContextMenu,
    setQuery: search.setQuery,
    bulkDelete: bulkDeleteNow,
  });

  const columns = viewMode === 'thumbnail' ? (props.isExpanded ? (props.expandedColumns ?? 3) : 2) : 1;
  const rowHeight = ROW_HEIGHT[viewMode];
  const reorderLocked = sortMode === 'custom' && isFiltering;

  useScrollToSelected({
    request: props.scrollToSelected,
    selectedNoteId: props.selectedNoteId,
    scrollRef,
    rest,
    columns,
    rowHeight,
    isFullyLoaded,
    sortMode,
    order,
    scope,
    paging,
  });

  // ---- Dragging rows out of the list, or within it in custom sort
  const rowDrag = useRowDrag({
    sortMode,
    reorderLocked,
    selectedFolioId: props.selectedFolioId,
    nb,
    selection,
    isFullyLoaded,
    displayedIds,
    displayed,
  });

  const rowCtx: RowContext = {
    viewMode,
    sortMode,
    reorderLocked,
    order,
    drag,
    rowDrag,
    language,
    selection,
    selectedNoteId: props.selectedNoteId,
    displayedIds,
    focusableRow,
    setFocusedRow,
    query: isSearching ? query : '',
    scrollContainer: () => scrollRef.current,
    thumbnailNotebook: thumbnailNotebookOf(props.notebooks, props.unlockedNotebookIds ?? []),
    onRowClick: rowClickHandler({
      justDragged: rowDrag.justDragged,
      selection,
      setSelection,
      displayedIds,
      onSelectNote: props.onSelectNote,
    }),
    onSelectNote: props.onSelectNote,
    onDoubleClickNote: props.onDoubleClickNote,
    openRowMenu: props.onDeleteNote
      ? (noteId, x, y) => setContextMenu({ x, y, noteId, multi: selection.selected.has(noteId) && selection.selected.size > 1 })
      : undefined,
  };
  const loading =
    props.isLoading ||
    unlockLoading ||
    settingsScope !== scope ||
    (sortMode === 'custom' && order.loadedScope !== scope && order.order.length === 0);
  // Until the deferred copy catches up the rows are not the store's yet: an empty list then
  // is one still on its way (the rows of an unlock's first page, say), not "No notes".
  loadingRef.current = loading || deferred !== props.notes;
  useLoadingGiveUp({ loading, scope, sortMode, order, store, setSettingsScope: view.setSettingsScope, bump: view.bump });

  const filterActive = !!props.selectedFolioId || !!props.activeTagLabel || !!props.activeFacetLabel;
  const shownCount = filterActive ? filtered.length : Math.max(nb?.noteCount ?? 0, filtered.length);

  return (
    <div className="qm-note-list">
      <NoteListHeader
        props={props}
        view={view}
        search={search}
        selection={selection}
        displayedIds={displayedIds}
        matchCount={filtered.length}
        shownCount={shownCount}
        filterActive={filterActive}
        fullLoading={!!fullLoad?.loading}
        canAddToFolio={actions.firstNotebookFolios.length > 0 && !!props.onAddNotesToFolio}
        canAddExisting={!!props.onAddNotesToFolio && !!actions.folioRef}
        onChooseSort={(mode, tab) => view.chooseSort(mode, tab, filtered, props.notes)}
        onPickFolio={(ids) => setPicker({ x: 200, y: 60, ids })}
        onAddExisting={() => menus.setAddExisting(true)}
        onDeleteSelected={(ids) => void actions.bulkDelete(ids)}
      />
      <NoteListRows
        rowCtx={rowCtx}
        pinned={pinned}
        rest={rest}
        columns={columns}
        rowHeight={rowHeight}
        loading={loading}
        catchingUp={deferred !== props.notes}
        isSearching={isSearching}
        loadingMore={!!pagination?.isLoadingMore}
        onCreateNote={props.onCreateNote ? () => props.onCreateNote?.() : undefined}
        scrollRef={scrollRef}
        sentinelRef={sentinelRef}
      />
      <NoteRowMenus
        menus={menus}
        actions={actions}
        props={props}
        store={store}
        nb={nb}
        folios={folios}
        sortMode={sortMode}
        reorderLocked={reorderLocked}
        pinSet={rows.pinSet}
        bulk={bulk}
      />
      <BulkOverlay overlay={overlay} />
    </div>
  );
}
