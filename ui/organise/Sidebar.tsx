// The sidebar column and its collapsed form: notebooks with their folio trees, tags, facets,
// the trash entry and the footer; in the collapsed layout a 48-pixel activity bar whose
// notebooks button opens the same sections in a floating panel.

import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { ChevronDown, ChevronRight, FileDown, Search, Settings, Trash2 } from 'lucide-react';
import { dialogs } from '../client/shell';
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
import { FolioMenu, FolioTree, FolioUndoToast, descendantsOf, type MenuItem } from './FolioTree';
import { allNotesForExport, exportNotesOfNotebook } from '../features/exportLaunch';
import { NotebookSection, hasNamesake, type NewNotebookFields } from './NotebookSection';
import { NotebookSettingsDialog } from './NotebookSettingsDialog';
import { sidebarPortPlugged, sidebarPorts } from './sidebarPorts';
import { CopyFolioDialog, FacetManager, FolioDialog, TagManager, toggled } from './SidebarDialogs';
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

type Dialog =
  | { kind: 'folio'; notebook: Notebook; editing: Folio | null; parentId: string | null }
  | { kind: 'copy'; folio: Folio }
  | { kind: 'tags' }
  | { kind: 'facets'; notebook: Notebook }
  | { kind: 'notebook'; notebookId: string }
  | null;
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

function Section(props: { title: string; testId: string; open: boolean; onToggle(): void; onTitle(): void; children: ReactNode }) {
  return (
    <section className="qm-sb-section" data-testid={props.testId}>
      <div className="qm-nb-header">
        <button
          type="button"
          className="qm-nb-toggle qm-sb-chevron"
          aria-expanded={props.open}
          aria-label={props.title}
          onClick={props.onToggle}
        >
          {props.open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        </button>
        <button type="button" className="qm-nb-toggle" data-testid={`${props.testId}-open`} onClick={props.onTitle}>
          {props.title}
        </button>
      </div>
      {props.open && props.children}
    </section>
  );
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
  const [tagsOpen, setTagsOpen] = useState(false);
  const [facetsOpen, setFacetsOpen] = useState(false);
  const [foldedFacets, setFoldedFacets] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState<Dialog>(null);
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
  const askDelete = async (f: Folio) => {
    const kids = descendantsOf(
      folios.filter((x) => x.notebookId === f.notebookId),
      f.id,
    ).length;
    const text =
      kids > 0
        ? t('sidebar.delete_folio_confirm_with_children', { name: f.name, count: kids })
        : t('sidebar.delete_folio_confirm', { name: f.name });
    if (await dialogs.ask(text, { title: 'Quillmar' }).catch(() => false)) await s().deleteFolio(f.notebookId, f.id);
  };
  const folioMenu = (f: Folio, x: number, y: number) =>
    setMenu({
      x,
      y,
      items: [
        {
          key: 'create-child-folio',
          label: t('sidebar.create_child_folio'),
          run: () => (
            setExpanded(new Set([...expanded, f.id])),
            setDialog({ kind: 'folio', notebook: notebooks.find((n) => n.id === f.notebookId)!, editing: null, parentId: f.id })
          ),
        },
        {
          key: 'folio-settings',
          label: t('sidebar.folio_settings'),
          run: () =>
            setDialog({ kind: 'folio', notebook: notebooks.find((n) => n.id === f.notebookId)!, editing: f, parentId: f.parentId }),
        },
        { key: 'copy-folio', label: t('sidebar.copy_folio_to_notebook'), run: () => setDialog({ kind: 'copy', folio: f }) },
        { key: 'delete-folio', label: t('sidebar.delete_folio'), divider: true, run: () => void askDelete(f) },
      ],
    });
  const askRemoveEncryption = async (n: Notebook) => {
    const ok = await dialogs
      .ask(t('sidebar.confirm_remove_encryption'), {
        title: t('sidebar.remove_encryption_title'),
        okLabel: t('sidebar.confirm_remove_enc_button'),
        cancelLabel: t('common.cancel'),
      })
      .catch(() => false);
    if (ok) sidebarPorts().removeEncryption(n.id);
  };
  // The whole notebook as Markdown; an encrypted one is asked about first.
  const exportNotebook = async (n: Notebook) => {
    if (n.isLocked) {
      const ok = await dialogs
        .ask(t('export.encrypted_confirm_message'), {
          title: t('export.encrypted_confirm_title'),
          okLabel: t('export.encrypted_confirm_ok'),
          cancelLabel: t('common.cancel'),
        })
        .catch(() => false);
      if (!ok) return;
    }
    const notes = await allNotesForExport(store, n.id);
    if (notes) await exportNotesOfNotebook(store, n.id, notes);
  };
  const notebookMenu = (n: Notebook, x: number, y: number) => {
    const locked = isLockedNb(n);
    const items: NonNullable<Menu>['items'] = [];
    if (!locked)
      items.push({
        key: 'notebook-settings',
        label: t('sidebar.notebook_settings'),
        run: () => setDialog({ kind: 'notebook', notebookId: n.id }),
      });
    if (!locked)
      items.push({
        key: 'create-folio',
        label: t('sidebar.create_folio'),
        run: () => setDialog({ kind: 'folio', notebook: n, editing: null, parentId: null }),
      });
    if (locked && sidebarPortPlugged('unlockNotebook'))
      items.push({ key: 'unlock', label: t('sidebar.unlock'), run: () => sidebarPorts().unlockNotebook(n.id) });
    // A locked notebook still takes posts: the compact window writes them with the key it may only seal with.
    if (locked) items.push({ key: 'post', label: t('sidebar.post'), run: () => void openDiaryCompactWindow(props.store, n) });
    if (n.isLocked && !locked && sidebarPortPlugged('lockNotebook'))
      items.push({ key: 'lock', label: t('sidebar.lock'), run: () => void sidebarPorts().lockNotebook(n.id) });
    const entry = (key: string, label: string, port: 'setupEncryption' | 'rebuildEncryption' | 'changePassword' | 'reissueRecoveryKey') => {
      if (sidebarPortPlugged(port)) items.push({ key, label: t(label), run: () => sidebarPorts()[port](n.id) });
    };
    if (n.isLocked && !locked) {
      entry('recovery-key', 'sidebar.recovery_key', 'reissueRecoveryKey');
      entry('change-password', 'sidebar.change_password', 'changePassword');
      entry('rebuild-encryption', 'sidebar.rebuild_encryption', 'rebuildEncryption');
      if (sidebarPortPlugged('removeEncryption'))
        items.push({ key: 'remove-encryption', label: t('sidebar.remove_encryption'), run: () => void askRemoveEncryption(n) });
    }
    if (!n.isLocked) entry('setup-encryption', 'sidebar.setup_encryption', 'setupEncryption');
    if (!locked)
      items.push({
        key: 'export-notebook-md',
        label: t('sidebar.export_notebook_md'),
        icon: <FileDown size={14} aria-hidden />,
        run: () => void exportNotebook(n),
      });
    items.push({
      key: 'move-to-trash',
      label: t('sidebar.move_to_trash'),
      divider: items.length > 0,
      run: () =>
        void (async () => {
          // Beside a notebook of the same name (an encrypted copy and its plain original) the
          // question says which one goes, with its note count.
          const question = t('sidebar.confirm_delete_notebook', { name: n.name });
          const which = hasNamesake(n, notebooks)
            ? `\n${t(n.isLocked ? 'sidebar.delete_notebook_which_encrypted' : 'sidebar.delete_notebook_which_plain', { count: n.noteCount })}`
            : '';
          const ok = await dialogs
            .ask(question + which, {
              title: t('sidebar.delete_notebook_title'),
              okLabel: t('common.delete'),
              cancelLabel: t('common.cancel'),
              kind: 'warning',
            })
            .catch(() => false);
          if (!ok) return;
          if (sidebarPortPlugged('deleteNotebook')) await sidebarPorts().deleteNotebook(n.id);
          else await s().deleteNotebook(n.id);
        })(),
    });
    setMenu({ x, y, items });
  };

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
      <Section
        title={t('sidebar.tags')}
        testId="tags-section"
        open={tagsOpen}
        onToggle={() => setTagsOpen(!tagsOpen)}
        onTitle={() => (main.view.setState({ sidebarItem: 'tags' }), setDialog({ kind: 'tags' }))}
      >
        <ul className="qm-sb-list">
          {tags.length === 0 && <li className="qm-hint">{t('sidebar.no_tags')}</li>}
          {tags.map((tag) => (
            <li
              key={tag.id}
              role="option"
              aria-selected={v.selectedTag === tag.name}
              data-testid="tag-item"
              className={v.selectedTag === tag.name ? 'is-selected' : undefined}
              onClick={() => selectTag(tag.name)}
            >
              <span aria-hidden>#</span>
              <span className="qm-folio-name">{tag.name}</span>
              <span className="qm-count">{tag.noteCount}</span>
            </li>
          ))}
        </ul>
      </Section>
      {nb && !isLockedNb(nb) && (
        <Section
          title={t('sidebar.facets')}
          testId="facets-section"
          open={facetsOpen}
          onToggle={() => setFacetsOpen(!facetsOpen)}
          onTitle={() => setDialog({ kind: 'facets', notebook: nb })}
        >
          <ul className="qm-sb-list">
            {facetDefs.length === 0 && <li className="qm-hint">{t('sidebar.no_facets')}</li>}
            {facetDefs.map((d) => (
              <li key={d.id} role="none">
                <button
                  type="button"
                  className="qm-facet-head"
                  aria-expanded={!foldedFacets.has(d.id)}
                  onClick={() => setFoldedFacets(toggled(foldedFacets, d.id))}
                >
                  {d.name}
                </button>
                {!foldedFacets.has(d.id) && (
                  <ul>
                    {d.options.map((o) => {
                      const on = v.selectedFacet?.facetId === d.id && v.selectedFacet.value === o;
                      return (
                        <li
                          key={o}
                          role="option"
                          aria-selected={on}
                          className={on ? 'is-selected' : undefined}
                          data-testid="facet-option"
                          onClick={() => selectFacet(d.id, o)}
                        >
                          <span className="qm-dot" aria-hidden /> {o}
                        </li>
                      );
                    })}
                  </ul>
                )}
              </li>
            ))}
          </ul>
        </Section>
      )}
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
