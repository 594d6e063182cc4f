// The collapsed layout's activity bar: its buttons, and the notebooks panel that floats beside
// it (opened by its button, or by holding a dragged note over it).

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { ChevronsRight, FolderTree, Hash, Search, Settings, Shapes, Trash2 } from 'lucide-react';
import { useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { RestorableNotice } from '../vault/RestorableNotebooks';
import { getDragStore } from './dragStore';
import { FolioUndoToast } from './FolioTree';
import { SidebarBody, type SidebarProps } from './Sidebar';
import { FacetManager, TagManager } from './SidebarDialogs';
import { AppLockButton, EncryptionState } from './SidebarStatus';
import { deriveTags } from './tags';

export const HOVER_OPEN_MS = 600;
export const PANEL_DEFAULT_WIDTH = 220;

/** The collapsed layout: the 48-pixel bar and the notebooks panel floating beside it. */
export function ActivityBar(props: SidebarProps & { onExpand(): void; onOpenSettings?(): void; onOpenSearch?(): void }) {
  const t = useTranslation();
  const [open, setOpen] = useState(false);
  const [width, setWidth] = useState(PANEL_DEFAULT_WIDTH);
  const panel = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLElement>(null);
  const openedByDrag = useRef(false);
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const drag = useStore(getDragStore());
  const v = useStore(props.main.view);
  const nb = useAppStore((s) => s.notebooks.find((n) => n.id === s.selectedNotebookId) ?? null);
  const unlocked = useAppStore((s) => (nb ? s.unlockedKeys[nb.id] === true : false));
  const notes = useAppStore((s) => s.notes);
  // The tags and facets buttons open their managers, as the sections' titles do in the full sidebar.
  const [manager, setManager] = useState<'tags' | 'facets' | null>(null);

  // A press in the main view outside the panel closes it, unless a dialog is open or a field of the panel has focus.
  useEffect(() => {
    if (!open) return;
    const down = (e: PointerEvent) => {
      const target = e.target as Node;
      if (panel.current?.contains(target) || bar.current?.contains(target)) return;
      if (document.querySelector('.qm-sidebar-dialog, .qm-sidebar-menu')) return;
      const focused = document.activeElement;
      if (focused && panel.current?.contains(focused) && /^(INPUT|TEXTAREA|SELECT)$/.test(focused.tagName)) return;
      setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || document.querySelector('.qm-sidebar-dialog')) return;
      const a = document.activeElement as HTMLElement | null;
      if (a && (a.isContentEditable || /^(INPUT|TEXTAREA)$/.test(a.tagName))) return;
      setOpen(false);
    };
    document.addEventListener('pointerdown', down, true);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', down, true);
      document.removeEventListener('keydown', key);
    };
  }, [open]);
  // A panel a note drag opened closes when the drag ends.
  useEffect(() => {
    if (drag.dragKind === 'none' && openedByDrag.current) {
      openedByDrag.current = false;
      setOpen(false);
    }
  }, [drag.dragKind]);
  const noteDrag = drag.dragKind === 'note' || drag.dragKind === 'note-reorder';
  const hoverStart = () => {
    if (!noteDrag || open) return;
    hoverTimer.current = setTimeout(() => {
      openedByDrag.current = true;
      setOpen(true);
    }, HOVER_OPEN_MS);
  };
  const hoverEnd = () => {
    if (hoverTimer.current) clearTimeout(hoverTimer.current);
    hoverTimer.current = null;
  };
  const lastDrop = useRef(0);
  useEffect(() => {
    if (drag.dragKind !== 'none') lastDrop.current = Date.now();
  }, [drag.dragKind]);
  const button = (testId: string, label: string, icon: ReactNode, onClick: () => void, pressed?: boolean) => (
    <button type="button" data-testid={testId} aria-label={label} title={label} aria-pressed={pressed} onClick={onClick}>
      {icon}
    </button>
  );
  const itemClick = () => {
    if (open && Date.now() - lastDrop.current > 300) setOpen(false);
  };
  return (
    <>
      <nav ref={bar} className="qm-activity-bar" data-testid="activity-bar" aria-label={t('sidebar.notebooks')}>
        {button('sidebar-expand', t('sidebar.expand'), <ChevronsRight size={18} aria-hidden />, props.onExpand)}
        <span onPointerEnter={hoverStart} onPointerLeave={hoverEnd}>
          {button('activity-notebooks', t('sidebar.notebooks'), <FolderTree size={18} aria-hidden />, () => setOpen(!open), open)}
        </span>
        {button(
          'activity-tags',
          t('sidebar.tags'),
          <Hash size={18} aria-hidden />,
          () => (props.main.view.setState({ sidebarItem: 'tags' }), setManager('tags')),
          manager === 'tags',
        )}
        {nb &&
          (!nb.isLocked || unlocked) &&
          button(
            'activity-facets',
            t('sidebar.facets'),
            <Shapes size={18} aria-hidden />,
            () => setManager('facets'),
            manager === 'facets',
          )}
        {button(
          'activity-trash',
          t('sidebar.trash'),
          <Trash2 size={18} aria-hidden />,
          () => void props.main.chooseSidebarItem('trash'),
          v.sidebarItem === 'trash',
        )}
        <span className="qm-activity-gap" />
        <AppLockButton iconOnly />
        <RestorableNotice iconOnly />
        <EncryptionState iconOnly />
        {props.onOpenSearch && button('activity-search', t('search.placeholder'), <Search size={18} aria-hidden />, props.onOpenSearch)}
        {props.onOpenSettings &&
          button('activity-settings', t('common.settings'), <Settings size={18} aria-hidden />, props.onOpenSettings)}
      </nav>
      {open && (
        <div
          ref={panel}
          className="qm-activity-panel"
          data-testid="activity-panel"
          style={{ width }}
          onDoubleClick={(e) => {
            if ((e.target as HTMLElement).classList.contains('qm-activity-resize')) setWidth(PANEL_DEFAULT_WIDTH);
          }}
        >
          <div className="qm-sb-scroll">
            <SidebarBody {...props} onItemClick={itemClick} inPanel />
          </div>
          <div
            className="qm-activity-resize"
            role="separator"
            aria-orientation="vertical"
            onPointerDown={(e) => {
              const x0 = e.clientX;
              const w0 = width;
              const move = (ev: PointerEvent) => setWidth(Math.min(360, Math.max(160, w0 + ev.clientX - x0)));
              const up = () => (window.removeEventListener('pointermove', move), window.removeEventListener('pointerup', up));
              window.addEventListener('pointermove', move);
              window.addEventListener('pointerup', up);
            }}
          />
        </div>
      )}
      {manager === 'tags' && (
        <TagManager tags={deriveTags(notes)} onSelect={(tag) => void props.main.selectSidebarTag(tag)} onClose={() => setManager(null)} />
      )}
      {manager === 'facets' && nb && (
        <FacetManager
          notebook={nb}
          onSelect={(facetId, value) => void props.main.selectFacet({ facetId, value })}
          onClose={() => setManager(null)}
        />
      )}
      <FolioUndoToast />
    </>
  );
}
