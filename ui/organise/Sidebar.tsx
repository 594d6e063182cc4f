// The sidebar column and its collapsed form: notebooks with their folio trees, tags, facets,
// the trash entry and the footer; in the collapsed layout a 48-pixel activity bar whose
// notebooks button opens the same sections in a floating panel.

import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { Search, Settings, Trash2 } from 'lucide-react';
import { useAppStore, type AppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { openDiaryCompactWindow } from './diaryMain';
import { setFolioMembershipStorage } from './folioMembership';
import type { MainView } from '../window/mainView';
import type { Notebook } from '../vault/registry';
import { RestorableNotice } from '../vault/RestorableNotebooks';
import type { FolioRef, NoteRef } from './dragStore';
import * as storage from '../storage/folioStorage';
import type { Folio } from '../storage/folioRows';
import { FolioMenu, FolioTree, FolioUndoToast, type MenuItem } from './FolioTree';
import { NotebookSection, type NewNotebookFields } from './NotebookSection';
import { NotebookSettingsDialog } from './NotebookSettingsDialog';
import { sidebarPortPlugged, sidebarPorts } from './sidebarPorts';
import { CopyFolioDialog } from './CopyFolioDialog';
import { FolioDialog } from './FolioDialog';
import { FacetManager, TagManager, toggled } from './SidebarDialogs';
import { FacetsSection, TagsSection } from './SidebarSections';
import { folioMenuItems, notebookMenuItems, type SidebarDialog, type SidebarMenuContext } from './sidebarMenus';
import { AppLockButton, EncryptionState } from './SidebarStatus';
import { deriveTags, sortFacets, sortTags, type FacetDefinition } from './tags';
import './sidebar.css';

/** The note-field path behind the store's add and remove of one note. */
export function plugFolioMembership(store: AppStore): void {
  const nbOf = (id: string) => {
    const nb = store.getState().notebooks.find((n) => n.id === id);
    if (!nb) throw new Error('notebook_not_found');
    return { id: nb.id, path: nb.path, encrypted: nb.isLocked, unlocked: store.getState().isNotebookUnlocked(nb.id) };
  };
  setFolioMembershipStorage({
    addNoteToFolio: (_vault, notebookId, noteId, folioId) => storage.addNoteToFolio(nbOf(notebookId), noteId, folioId),
    removeNoteFromFolio: (_vault, notebookId, noteId, folioId) => storage.removeNoteFromFolio(nbOf(notebookId), noteId, folioId),
  });
}

type Menu = { x: number; y: number; items: MenuItem[] } | null;

export interface SidebarProps {
  main: MainView;
  store: AppStore;
  topBar: ReactNode;
  onCreateNotebook(fields: NewNotebookFields): void;
  membership: {
    add(refs: readonly NoteRef[], folio: FolioRef): Promise<void>;
    remove(refs: readonly NoteRef[], folio: FolioRef): Promise<void>;
    move(refs: readonly NoteRef[], from: FolioRef, to: FolioRef): Promise<void>;
  } | null;
  /** Called on every folio, tag, facet value or trash click (the collapsed panel closes). */
  onItemClick?(): void;
  /** Whether the body shows in the floating panel (trash, tags and footer stay in the bar). */
  inPanel?: boolean;
}

export function SidebarBody(props: SidebarProps) {
  const t = useTranslation();
  const { main, store } = props;
  const v = useStore(main.view);
  const notebooks = useAppStore((s) => s.notebooks);
  const folios = useAppStore((s) => s.folios);
  const notes = useAppStore((s) => s.notes);
  const selectedNotebookId = useAppStore((s) => s.selectedNotebookId);
  const selectedFolioId = useAppStore((s) => s.selectedFolioId);
  const unlocked = useAppStore((s) => s.unlockedKeys);
  const tagSortKey = useAppStore((s) => s.tagSortKey);
  const tagSortDir = useAppStore((s) => s.tagSortDir);
  const facetSortKey = useAppStore((s) => s.facetSortKey);
  const facetSortDir = useAppStore((s) => s.facetSortDir);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState<SidebarDialog>(null);
  const [menu, setMenu] = useState<Menu>(null);
  const s = () => store.getState();
  const closeDialog = useCallback(() => setDialog(null), []);
  const isLockedNb = (nb: Notebook) => nb.isLocked && !unlocked[nb.id];
  const nb = notebooks.find((n) => n.id === selectedNotebookId) ?? null;

  // The selected notebook and the ancestors of the selected folio open by themselves.
  useEffect(() => {
    const add: string[] = [];
    if (selectedNotebookId) add.push(selectedNotebookId);
    const byId = new Map(folios.map((f) => [f.id, f]));
    for (let at = byId.get(selectedFolioId ?? '')?.parentId ?? null, n = 0; at && n < 32; n++, at = byId.get(at)?.parentId ?? null)
      add.push(at);
    if (add.some((id) => !expanded.has(id))) setExpanded(new Set([...expanded, ...add]));
  }, [selectedNotebookId, selectedFolioId, folios]); // eslint-disable-line react-hooks/exhaustive-deps

  const selectFolio = (f: Folio) => {
    props.onItemClick?.();
    void (async () => {
      if (s().selectedNotebookId !== f.notebookId) await main.selectNotebook(f.notebookId);
      await main.selectSidebarFolio(f.id);
      main.view.setState({ sidebarItem: 'notebooks' });
    })();
  };
  const menus: SidebarMenuContext = {
    store,
    t,
    notebooks,
    folios,
    isLocked: isLockedNb,
    setDialog,
    expand: (id) => setExpanded(new Set([...expanded, id])),
  };
  const folioMenu = (f: Folio, x: number, y: number) => setMenu({ x, y, items: folioMenuItems(menus, f) });
  const notebookMenu = (n: Notebook, x: number, y: number) => setMenu({ x, y, items: notebookMenuItems(menus, n) });

  const tags = sortTags(deriveTags(notes), tagSortKey, tagSortDir);
  const facetDefs = sortFacets(
    ((nb?.facetDefinitions ?? []) as FacetDefinition[]).filter((d) => d && typeof d.id === 'string'),
    facetSortKey,
    facetSortDir,
  );
  const selectTag = (tag: string) => (props.onItemClick?.(), void main.selectSidebarTag(tag));
  const selectFacet = (facetId: string, value: string) => (props.onItemClick?.(), void main.selectFacet({ facetId, value }));
  const m = props.membership;

  return (
    <>
      <NotebookSection
        onSelect={(id) => {
          // A locked notebook's page says a click unlocks it: a click on its row does too. Whether
          // it is locked is what the person saw when clicking. A diary's row is left to its double
          // click, which opens its compact window (with its own unlock).
          const lockedNow = () =>
            s().notebooks.some((n) => n.id === id && n.isLocked && n.theme !== 'diary') && s().unlockedKeys[id] !== true;
          const clickedLocked = lockedNow();
          void (async () => {
            await main.selectSidebarFolio(null);
            await main.selectNotebook(id);
            main.view.setState({ sidebarItem: 'notebooks' });
            if (clickedLocked && lockedNow() && s().selectedNotebookId === id && sidebarPortPlugged('unlockNotebook'))
              sidebarPorts().unlockNotebook(id);
          })();
        }}
        onCreate={props.onCreateNotebook}
        extras={{
          onMenu: notebookMenu,
          onReorder: (ids) => void s().reorderNotebooks(ids),
          onDoubleClick: (n) =>
            n.theme === 'diary'
              ? void openDiaryCompactWindow(props.store, n)
              : isLockedNb(n) && sidebarPortPlugged('unlockNotebook') && sidebarPorts().unlockNotebook(n.id),
          expandable: (n) => n.theme !== 'diary' && folios.some((f) => f.notebookId === n.id),
          expanded: (id) => expanded.has(id),
          onToggleExpand: (id) => setExpanded(toggled(expanded, id)),
          tree: (n) => (
            <li role="none" className="qm-nb-tree">
              <FolioTree
                folios={folios.filter((f) => f.notebookId === n.id)}
                expanded={expanded}
                toggle={(id) => setExpanded(toggled(expanded, id))}
                selectedId={selectedFolioId}
                h={{
                  onSelectFolio: selectFolio,
                  onAddNotesToFolio: (refs, f) => void m?.add(refs, f),
                  onRemoveNotesFromFolio: (refs, f) => void m?.remove(refs, f),
                  onMoveNotesToFolio: m ? (refs, from, to) => void m.move(refs, from, to) : undefined,
                  onReorderFolios: (id, parent, ids) => void s().reorderFolios(id, parent, ids),
                  onMenu: folioMenu,
                  setError: (text) => s().setError(text),
                }}
              />
            </li>
          ),
        }}
      />
      <TagsSection
        tags={tags}
        selected={v.selectedTag}
        onSelect={selectTag}
        onManage={() => (main.view.setState({ sidebarItem: 'tags' }), setDialog({ kind: 'tags' }))}
      />
      <FacetsSection
        shown={nb !== null && !isLockedNb(nb)}
        definitions={facetDefs}
        selected={v.selectedFacet}
        onSelect={selectFacet}
        onManage={() => nb && setDialog({ kind: 'facets', notebook: nb })}
      />
      <button
        type="button"
        className={`qm-sb-trash${v.sidebarItem === 'trash' ? ' is-selected' : ''}`}
        data-testid="sidebar-trash"
        onClick={() => (props.onItemClick?.(), void main.chooseSidebarItem('trash'))}
      >
        <Trash2 size={14} aria-hidden /> {t('sidebar.trash')}
      </button>
      {menu && <FolioMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
      {dialog?.kind === 'folio' && (
        <FolioDialog
          notebook={dialog.notebook}
          folios={folios.filter((f) => f.notebookId === dialog.notebook.id)}
          editing={dialog.editing}
          parentId={dialog.parentId}
          onClose={() => setDialog(null)}
          onCreate={(name, parentId, color) => void s().createFolio(dialog.notebook.id, name, null, parentId, color)}
          onSave={(name, color, parentId) =>
            void (async () => {
              const f = dialog.editing!;
              await s().updateFolioSettings(f.notebookId, f.id, name, color);
              if (parentId !== f.parentId) await s().moveFolio(f.notebookId, f.id, parentId);
            })()
          }
        />
      )}
      {dialog?.kind === 'copy' && <CopyFolioDialog folio={dialog.folio} notebooks={notebooks} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'tags' && <TagManager tags={deriveTags(notes)} onSelect={selectTag} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'notebook' && <NotebookSettingsDialog notebookId={dialog.notebookId} onClose={closeDialog} />}
      {dialog?.kind === 'facets' && <FacetManager notebook={dialog.notebook} onSelect={selectFacet} onClose={() => setDialog(null)} />}
    </>
  );
}

export function Sidebar(props: SidebarProps & { width: number; onOpenSettings?(): void; onOpenSearch?(): void }) {
  const t = useTranslation();
  return (
    <nav className="qm-sidebar" data-testid="sidebar" style={{ width: props.width }}>
      {props.topBar}
      <div className="qm-sb-scroll">
        <SidebarBody {...props} />
      </div>
      <footer className="qm-sb-footer">
        <AppLockButton />
        <EncryptionState />
        <RestorableNotice />
        {props.onOpenSearch && (
          <button
            type="button"
            data-testid="sidebar-search"
            aria-label={t('search.placeholder')}
            title={t('search.placeholder')}
            onClick={props.onOpenSearch}
          >
            <Search size={14} aria-hidden />
          </button>
        )}
        {props.onOpenSettings && (
          <button
            type="button"
            data-testid="sidebar-settings"
            aria-label={t('common.settings')}
            title={t('common.settings')}
            onClick={props.onOpenSettings}
          >
            <Settings size={14} aria-hidden />
          </button>
        )}
      </footer>
      <FolioUndoToast />
    </nav>
  );
}
