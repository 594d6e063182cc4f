// A notebook's folio tree in the sidebar: rows with their colour bar, nesting, the drop of
// notes (add, or move from another folio) and of a sibling folio (reorder by halves), the
// row menu, the delete question and the undo toast.

import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { ChevronDown, ChevronRight, X } from 'lucide-react';
import { useStore } from 'zustand';
import { useAppStore } from '../state/store';
import { Menu } from '../controls/Menu';
import { useTranslation } from '../state/useTranslation';
import { ADD_OTHER_NOTEBOOK } from './actions';
import { getDragStore, registerDropZone, type FolioRef, type NoteRef } from './dragStore';
import { watchPointerDrag } from './pointerDrag';
import type { Folio } from '../storage/folioRows';

export const SOURCE_FOLIO_MISSING = '移動元のフォリオが見つからないため、操作を中止しました';

export interface FolioTreeHandlers {
  onSelectFolio(folio: Folio): void;
  onAddNotesToFolio(refs: NoteRef[], folio: FolioRef): void;
  onRemoveNotesFromFolio(refs: NoteRef[], folio: FolioRef): void;
  onMoveNotesToFolio?(refs: NoteRef[], from: FolioRef, to: FolioRef): void;
  onReorderFolios(notebookId: string, parentId: string | null, orderedIds: string[]): void;
  onMenu(folio: Folio, x: number, y: number): void;
  setError(text: string): void;
}

/** Children of a parent in stored order. */
export const childrenOf = (folios: readonly Folio[], parentId: string | null) => folios.filter((f) => f.parentId === parentId);

/** All descendants of a folio (any depth, cycles cut). */
export function descendantsOf(folios: readonly Folio[], id: string): Folio[] {
  const out: Folio[] = [];
  const seen = new Set([id]);
  const walk = (p: string) => {
    for (const c of folios) {
      if (c.parentId !== p || seen.has(c.id)) continue;
      seen.add(c.id);
      out.push(c);
      walk(c.id);
    }
  };
  walk(id);
  return out;
}

/** The sibling order after dropping `dragged` before (upper half) or after `target`. */
export function siblingOrderAfterDrop(siblings: readonly string[], dragged: string, target: string, upper: boolean): string[] {
  const rest = siblings.filter((id) => id !== dragged);
  const at = rest.indexOf(target);
  if (at < 0) return [...siblings];
  rest.splice(upper ? at : at + 1, 0, dragged);
  return rest;
}

function FolioRow(props: {
  folio: Folio;
  folios: Folio[];
  depth: number;
  expanded: Set<string>;
  toggle(id: string): void;
  selectedId: string | null;
  h: FolioTreeHandlers;
}) {
  const { folio, h } = props;
  const kids = childrenOf(props.folios, folio.id);
  const open = props.expanded.has(folio.id);
  const drag = useStore(getDragStore());
  const [half, setHalf] = useState<'upper' | 'lower' | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const dropId = `folio:${folio.notebookId}:${folio.id}`;
  const latest = useRef({ props, half });
  latest.current = { props, half };

  useEffect(
    () =>
      registerDropZone(dropId, {
        accepts: ['note', 'note-reorder', 'folio-reorder'],
        onDrop: ({ kind, y, element }) => {
          const { props: p } = latest.current;
          const ds = getDragStore().getState();
          const rect = element.getBoundingClientRect();
          const upper = y < rect.top + rect.height / 2;
          const target: FolioRef = { folioId: p.folio.id, notebookId: p.folio.notebookId };
          if (kind === 'folio-reorder') {
            const dragged = p.folios.find((f) => f.id === ds.draggingFolioId && f.notebookId === ds.draggingFolioNotebookId);
            if (!dragged || dragged.id === p.folio.id || dragged.parentId !== p.folio.parentId) return;
            const siblings = childrenOf(p.folios, p.folio.parentId).map((f) => f.id);
            p.h.onReorderFolios(p.folio.notebookId, p.folio.parentId, siblingOrderAfterDrop(siblings, dragged.id, p.folio.id, upper));
            return;
          }
          const refs =
            kind === 'note'
              ? ds.draggingNotes
              : ds.reorderNoteId
                ? [{ noteId: ds.reorderNoteId, notebookId: ds.draggingFromFolio?.notebookId ?? p.folio.notebookId }]
                : [];
          if (refs.length === 0) return;
          if (refs.some((r) => r.notebookId !== p.folio.notebookId)) return p.h.setError(ADD_OTHER_NOTEBOOK);
          const from = ds.draggingFromFolio;
          if (from && from.folioId !== p.folio.id) {
            if (!p.folios.some((f) => f.id === from.folioId && f.notebookId === from.notebookId)) return p.h.setError(SOURCE_FOLIO_MISSING);
            if (p.h.onMoveNotesToFolio) p.h.onMoveNotesToFolio(refs, from, target);
            else {
              p.h.onRemoveNotesFromFolio(refs, from);
              p.h.onAddNotesToFolio(refs, target);
            }
            return;
          }
          p.h.onAddNotesToFolio(refs, target);
        },
      }),
    [dropId],
  );

  const hovering = drag.isDragging && drag.dragKind !== 'none';
  const noteDrag = drag.dragKind === 'note' && drag.draggingNotes.some((n) => n.notebookId === folio.notebookId);
  const trackHalf = (e: ReactPointerEvent) => {
    if (!hovering) return;
    const rect = ref.current!.getBoundingClientRect();
    setHalf(e.clientY < rect.top + rect.height / 2 ? 'upper' : 'lower');
  };
  const startReorder = (e: ReactPointerEvent) =>
    watchPointerDrag(e, 'folio-reorder', () => getDragStore().getState().startFolioReorder(folio.id, folio.notebookId));
  const folioDragHere =
    drag.dragKind === 'folio-reorder' &&
    drag.draggingFolioNotebookId === folio.notebookId &&
    props.folios.find((f) => f.id === drag.draggingFolioId)?.parentId === folio.parentId;
  const line =
    half && hovering && (folioDragHere || drag.dragKind !== 'folio-reorder') ? (drag.dragKind === 'folio-reorder' ? half : null) : null;
  return (
    <li role="none">
      <div
        ref={ref}
        role="treeitem"
        aria-selected={props.selectedId === folio.id}
        aria-expanded={kids.length > 0 ? open : undefined}
        tabIndex={0}
        data-testid="folio-item"
        data-folio-id={folio.id}
        data-droppable-id={dropId}
        className={`qm-folio-row${props.selectedId === folio.id ? ' is-selected' : ''}${line ? ` drop-${line}` : ''}${noteDrag && half ? ' is-drop' : ''}`}
        style={{ paddingLeft: 8 + props.depth * 12 }}
        onPointerDown={startReorder}
        onPointerMove={trackHalf}
        onPointerLeave={() => setHalf(null)}
        onClick={() => h.onSelectFolio(folio)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') h.onSelectFolio(folio);
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          h.onMenu(folio, e.clientX, e.clientY);
        }}
      >
        <span className="qm-folio-bar" style={{ background: folio.color ?? 'transparent' }} aria-hidden />
        {kids.length > 0 || open ? (
          <button
            type="button"
            className="qm-folio-chevron"
            aria-label={folio.name}
            onClick={(e) => {
              e.stopPropagation();
              props.toggle(folio.id);
            }}
          >
            {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
          </button>
        ) : (
          <span className="qm-folio-chevron" aria-hidden />
        )}
        {folio.emoji && <span aria-hidden>{folio.emoji}</span>}
        <span className="qm-folio-name" data-testid="folio-name">
          {folio.name}
        </span>
        {noteDrag && half && (
          <span className="qm-folio-badge" data-testid="folio-drop-badge">
            {drag.draggingNotes.length}
          </span>
        )}
      </div>
      {open && kids.length > 0 && <FolioLevel {...props} parentId={folio.id} depth={props.depth + 1} />}
    </li>
  );
}

function FolioLevel(props: {
  folios: Folio[];
  parentId: string | null;
  depth: number;
  expanded: Set<string>;
  toggle(id: string): void;
  selectedId: string | null;
  h: FolioTreeHandlers;
}) {
  return (
    <ul role={props.depth === 0 ? 'tree' : 'group'} className="qm-folio-level">
      {childrenOf(props.folios, props.parentId).map((f) => (
        <FolioRow key={f.id} {...props} folio={f} />
      ))}
    </ul>
  );
}

export function FolioTree(props: {
  folios: Folio[];
  expanded: Set<string>;
  toggle(id: string): void;
  selectedId: string | null;
  h: FolioTreeHandlers;
}) {
  return (
    <div data-testid="folio-tree" className="qm-folio-tree">
      <FolioLevel {...props} parentId={null} depth={0} />
    </div>
  );
}

/** The folio menu: child folio, settings, copy, then delete after a divider. */
export interface MenuItem {
  key: string;
  label: string;
  run(): void;
  divider?: boolean;
  icon?: ReactNode;
}

export function FolioMenu(props: { x: number; y: number; onClose(): void; items: MenuItem[] }) {
  return (
    <Menu x={props.x} y={props.y} className="qm-menu qm-sidebar-menu" testId="sidebar-menu" onClose={props.onClose}>
      {props.items.map((it) => (
        <div key={it.key}>
          {it.divider && <hr />}
          <button
            type="button"
            role="menuitem"
            data-testid={`menu-${it.key}`}
            onClick={() => {
              props.onClose();
              it.run();
            }}
          >
            {it.icon && <>{it.icon} </>}
            {it.label}
          </button>
        </div>
      ))}
    </Menu>
  );
}

export function FolioUndoToast() {
  const t = useTranslation();
  const undo = useAppStore((s) => s.folioUndo);
  const restore = useAppStore((s) => s.restoreFolio);
  const clear = useAppStore((s) => s.clearFolioUndo);
  if (!undo) return null;
  return (
    <div className="qm-folio-toast" role="status" data-testid="folio-undo-toast">
      <span>{undo.name ? t('folio.undo_toast', { name: undo.name }) : t('folio.undo_toast_unnamed')}</span>
      <button type="button" data-testid="folio-undo-action" onClick={() => void restore(undo.notebookId, undo.folioId)}>
        {t('folio.undo_action')}
      </button>
      <button type="button" aria-label={t('folio.undo_close')} title={t('folio.undo_close')} onClick={clear}>
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}
