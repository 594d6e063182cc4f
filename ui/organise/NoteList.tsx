// The middle pane: the notes of the selected notebook filtered, ordered, pinned first, in
// one of four row styles; selection, keys, the context menu and dragging.

import { Fragment, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { FileText, Pin, Search } from 'lucide-react';
import { getWindowStore, useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { buildCustomOrderScope } from '../client/errors';
import { getDragStore } from './dragStore';
import type { NoteEntry } from '../state/noteEntry';
import { randomOrderKey } from '../storage/order';
import { isEncryptedNotebook, pagingServices, type ListNotebook } from '../storage/paging';
import { runBulk, type BulkAction, type BulkOptions, type Overlay } from '../storage/bulk';
import { readListFolio } from './actions';
import { VirtualNoteRows } from './VirtualNoteRows';
import type { RowThumbnailNotebook } from './RowThumbnail';
import { ROW_HEIGHT, isWindowed } from './windowing';
import { ICON } from './noteListMenus';
import { useRowDrag } from './noteListDrag';
import { useNoteListKeys } from './noteListKeys';
import { rowClickHandler, useNoteListSelection } from './noteListSelection';
import { useFullLoadWhenNeeded, useLoadingGiveUp, useNextPageSentinel } from './noteListLoading';
import { askNotWired, rowMenuActions } from './noteListMenuActions';
import type { NoteListProps } from './noteListProps';
import { useNoteListView } from './useNoteListView';
import { useNoteListRows } from './useNoteListRows';
import { useNoteListSearch } from './NoteListSearch';
import { NoteListHeader } from './NoteListHeader';
import { NoteRowMenus, useNoteRowMenus } from './NoteRowMenu';
import { renderNoteRow, type RowContext } from './NoteRow';
import './noteList.css';

export type { MenuState, NoteListProps } from './noteListProps';
export { listDate } from './NoteRow';

export function NoteList(props: NoteListProps) {
  const t = useTranslation();
  const folios = useMemo(() => (props.folios ?? []).map(readListFolio), [props.folios]);
  const store = getWindowStore();
  const language = useAppStore((s) => s.appLanguage);
  const pagination = useAppStore((s) => s.notesPagination);
  const isFullyLoaded = useAppStore((s) => (props.selectedNotebookId ? s.isFullyLoaded.get(props.selectedNotebookId) === true : false));
  const fullLoad = useAppStore((s) => (props.selectedNotebookId ? (s.fullLoadState[props.selectedNotebookId] ?? null) : null));
  // Between an unlock and its first page the notebook has no rows yet: that is loading, not empty.
  const unlockLoading = useAppStore((s) =>
    props.selectedNotebookId ? s.unlockReloadingNotebookIds[props.selectedNotebookId] === true : false,
  );
  const drag = useStore(getDragStore());
  const paging = pagingServices(store);
  const nb = props.selectedNotebookId ? (props.notebooks.find((n) => n.id === props.selectedNotebookId) ?? null) : null;
  const folio = props.selectedFolioId ? (folios.find((f) => f.id === props.selectedFolioId) ?? null) : null;
  const scope = buildCustomOrderScope(props.selectedFolioId, props.selectedNotebookId);
  // Order, settings, search and selection start again when the list shows another scope.
  const resetKey = JSON.stringify([scope, nb?.path, props.notebookName, props.activeTagLabel, props.activeFacetLabel?.value]);
  const storageKey = randomOrderKey(props.selectedNotebookId, props.selectedFolioId);

  const bulkGen = useRef(0);
  useEffect(() => {
    bulkGen.current++;
  }, [resetKey]);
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

  // Operations that need every note.
  const needsFull =
    sortMode === 'custom' || sortMode === 'random' || !!props.selectedFolioId || !!props.activeTagLabel || !!props.activeFacetLabel;
  useFullLoadWhenNeeded(needsFull, nb, isFullyLoaded, fullLoad, paging);

  // The sentinel asks for the next page when it comes into view (not while the list itself waits).
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const sentinelRef = useRef<HTMLDivElement | null>(null);
  const loadingRef = useRef(true);
  useNextPageSentinel(sentinelRef, scrollRef, loadingRef, store, paging);

  const [overlay, setOverlay] = useState<Overlay>(null);
  const deleting = useRef(false);
  const ctx = useCallback(
    () => ({
      store,
      generation: () => bulkGen.current,
      isSelectAll: () => selectionRef.current.selectAll,
      endSelectAll: () => setSelection((s) => ({ ...s, selectAll: false })),
      getBulkTargetNoteIds: props.getBulkTargetNoteIds ? () => props.getBulkTargetNoteIds!({ isSearching }) : undefined,
      ask: props.ask ?? askNotWired,
      setOverlay,
    }),
    [store, props.getBulkTargetNoteIds, props.ask, isSearching, selectionRef, setSelection],
  );
  const bulk = (ids: string[], action: BulkAction, options?: BulkOptions) => runBulk(ctx(), ids, action, options);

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

  // Scroll the selected note into view on request.
  useEffect(() => {
    if (!props.scrollToSelected || !props.selectedNoteId) return;
    const sc = scrollRef.current;
    if (!sc) return;
    const row = sc.querySelector<HTMLElement>(`[data-note-id="${CSS.escape(props.selectedNoteId)}"]`);
    const center = (el: HTMLElement) => {
      const r = el.getBoundingClientRect();
      const s = sc.getBoundingClientRect();
      if (r.top < s.top || r.bottom > s.bottom) sc.scrollTop += r.top - s.top - (s.height - r.height) / 2;
    };
    if (row) return center(row);
    const index = rest.findIndex((e) => e.id === props.selectedNoteId);
    if (index >= 0 && isWindowed(rest.length)) {
      const list = sc.querySelector<HTMLElement>('[data-virtual-list]');
      const top = list ? list.offsetTop : 0;
      sc.scrollTop = top + Math.floor(index / columns) * rowHeight - sc.clientHeight / 2;
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          const r = sc.querySelector<HTMLElement>(`[data-note-id="${CSS.escape(props.selectedNoteId!)}"]`);
          if (r) center(r);
        }),
      );
    } else if (!isFullyLoaded && (sortMode !== 'custom' || order.loadedScope === scope)) void paging.promoteCurrentNotebookToFullLoad();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.scrollToSelected, isFullyLoaded]);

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

  const unlockedIds = props.unlockedNotebookIds ?? [];
  function thumbnailNotebook(notebookId: string): RowThumbnailNotebook | null {
    const owner = props.notebooks.find((n) => n.id === notebookId) as
      | (ListNotebook & { encryption?: { file_extension?: string | null } | null })
      | undefined;
    if (!owner) return null;
    return {
      id: owner.id,
      path: owner.path,
      encrypted: isEncryptedNotebook(owner),
      unlocked: unlockedIds.includes(owner.id),
      fileExtension: owner.encryption?.file_extension,
    };
  }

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
    thumbnailNotebook,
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
  const gridLine = (key: string, entries: readonly NoteEntry[], isPinned: boolean, height?: number) => (
    <div key={key} className="qm-note-grid-line" style={{ height, display: 'grid', gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
      {entries.map((e) => renderNoteRow(rowCtx, e, isPinned))}
    </div>
  );
  const renderLine = (entries: NoteEntry[], line: number) =>
    columns > 1 ? (
      gridLine(`line-${line}-${entries[0]?.id}`, entries, false, ROW_HEIGHT.thumbnail)
    ) : (
      <Fragment key={entries[0]!.id}>{renderNoteRow(rowCtx, entries[0]!, false)}</Fragment>
    );
  const plainLines = (entries: readonly NoteEntry[]) => {
    const out: ReactNode[] = [];
    for (let i = 0; i < entries.length; i += columns) out.push(renderLine(entries.slice(i, i + columns), i / columns));
    return out;
  };
  const pinnedLines = () => {
    const out: ReactNode[] = [];
    for (let i = 0; i < pinned.length; i += columns) {
      const line = pinned.slice(i, i + columns);
      out.push(columns > 1 ? gridLine(`p-${line[0]!.id}`, line, true) : renderNoteRow(rowCtx, line[0]!, true));
    }
    return out;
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
      <div className="qm-note-scroll" ref={scrollRef}>
        {loading || (displayed.length === 0 && deferred !== props.notes) ? (
          <div className="qm-note-loading" role="status" data-testid="note-list-loading">
            <div className="qm-spinner" />
            <span>{t('common.loading')}</span>
          </div>
        ) : displayed.length === 0 ? (
          isSearching ? (
            <div className="qm-empty">
              <Search size={28} aria-hidden />
              <p>{t('notelist.no_search_results')}</p>
            </div>
          ) : (
            <div className="qm-empty">
              <FileText size={28} aria-hidden />
              <p>{t('notelist.no_notes')}</p>
              {props.onCreateNote && (
                <button type="button" className="qm-link" data-testid="create-first-note" onClick={() => props.onCreateNote?.()}>
                  {t('notelist.create_first_note')}
                </button>
              )}
            </div>
          )
        ) : (
          <>
            {pinned.length > 0 && (
              <section className="qm-pinned">
                <div className="qm-pinned-header">
                  <Pin size={ICON} aria-hidden /> {t('notelist.pinned')}
                </div>
                {pinnedLines()}
                <hr />
              </section>
            )}
            {isWindowed(rest.length) ? (
              <VirtualNoteRows
                entries={rest}
                columns={columns}
                height={rowHeight}
                scrollContainer={() => scrollRef.current}
                renderLine={renderLine}
              />
            ) : (
              plainLines(rest)
            )}
          </>
        )}
        <div ref={sentinelRef} className="qm-note-sentinel" style={{ minHeight: 1 }}>
          {pagination?.isLoadingMore ? t('common.loading') : null}
        </div>
      </div>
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
      {overlay && (
        <div className="qm-bulk-overlay">
          {overlay.kind === 'loading'
            ? t('notelist.bulk_loading')
            : t('notelist.bulk_progress', { current: overlay.current, total: overlay.total })}
        </div>
      )}
    </div>
  );
}
