// One notebook's row in the sidebar: its icon with the lock mark, name, note count and the
// chevron of its folio tree; a row dragged onto another takes that one's place in the order.

import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { ChevronDown, ChevronRight, Lock } from 'lucide-react';
import { getDragStore, registerDropZone } from './dragStore';
import { watchPointerDrag } from './pointerDrag';
import { useTranslation } from '../state/useTranslation';
import type { Notebook } from '../vault/registry';

/** The order after dropping `dragged` on `target`: it takes the target's index. */
export function notebookOrderAfterDrop(ids: readonly string[], dragged: string, target: string): string[] {
  const at = ids.indexOf(target);
  if (at < 0 || dragged === target) return [...ids];
  const rest = ids.filter((id) => id !== dragged);
  rest.splice(at, 0, dragged);
  return rest;
}

export interface NotebookRowExtras {
  onMenu?(notebook: Notebook, x: number, y: number): void;
  onReorder?(orderedIds: string[]): void;
  onDoubleClick?(notebook: Notebook): void;
  expandable?(notebook: Notebook): boolean;
  expanded?(notebookId: string): boolean;
  onToggleExpand?(notebookId: string): void;
  tree?(notebook: Notebook): ReactNode;
}

function useNotebookDrag(nb: Notebook, ids: () => string[], onReorder?: (ids: string[]) => void) {
  const latest = useRef({ ids, onReorder });
  latest.current = { ids, onReorder };
  useEffect(
    () =>
      registerDropZone(`nb:${nb.id}`, {
        accepts: ['nb-reorder'],
        onDrop: () => {
          const dragged = getDragStore().getState().draggingNbId;
          if (dragged && latest.current.onReorder) latest.current.onReorder(notebookOrderAfterDrop(latest.current.ids(), dragged, nb.id));
        },
      }),
    [nb.id],
  );
  return (e: ReactPointerEvent) => {
    if (onReorder) watchPointerDrag(e, 'nb-reorder', () => getDragStore().getState().startNotebookReorder(nb.id));
  };
}

/** Another notebook carries this one's name (an encrypted copy beside its plain original). */
export function hasNamesake(nb: Notebook, notebooks: readonly Notebook[]): boolean {
  return nb.name !== '' && notebooks.some((n) => n.id !== nb.id && n.name === nb.name);
}

/** A plain notebook whose name an encrypted one also carries: its row says it is not encrypted. */
export function plainBesideEncrypted(nb: Notebook, notebooks: readonly Notebook[]): boolean {
  return !nb.isLocked && nb.name !== '' && notebooks.some((n) => n.id !== nb.id && n.isLocked && n.name === nb.name);
}

export function NotebookRow(props: {
  notebook: Notebook;
  selected: boolean;
  highlighted: boolean;
  unlocked: boolean;
  onSelect(): void;
  extras?: NotebookRowExtras;
  ids?: () => string[];
  plainMark?: boolean;
}) {
  const t = useTranslation();
  const nb = props.notebook;
  const encrypted = nb.isLocked;
  const locked = encrypted && !props.unlocked;
  const x = props.extras ?? {};
  const drag = useStore(getDragStore());
  const [hover, setHover] = useState(false);
  const startDrag = useNotebookDrag(nb, props.ids ?? (() => []), x.onReorder);
  const canExpand = !locked && x.expandable?.(nb) === true;
  const open = x.expanded?.(nb.id) === true;
  const reorderTarget = drag.dragKind === 'nb-reorder' && drag.draggingNbId !== nb.id && hover;
  return (
    <>
      <li
        data-testid="notebook-item"
        data-notebook-id={nb.id}
        data-droppable-id={`nb:${nb.id}`}
        role="option"
        aria-selected={props.selected}
        tabIndex={0}
        className={`${props.highlighted ? 'qm-nb-row is-highlighted' : 'qm-nb-row'}${reorderTarget ? ' drop-upper' : ''}`}
        style={{ borderLeftColor: nb.coverColor }}
        onPointerDown={startDrag}
        onPointerEnter={() => setHover(true)}
        onPointerLeave={() => setHover(false)}
        onContextMenu={
          x.onMenu
            ? (e) => {
                e.preventDefault();
                x.onMenu!(nb, e.clientX, e.clientY);
              }
            : undefined
        }
        onDoubleClick={x.onDoubleClick ? () => x.onDoubleClick!(nb) : undefined}
        onClick={props.onSelect}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            props.onSelect();
          }
        }}
      >
        <span className="qm-nb-emoji-cell" aria-hidden>
          {nb.emoji}
          {encrypted && <span className="qm-nb-lockmark">{locked ? '🔒' : '🔓'}</span>}
        </span>
        <span className="qm-nb-name" data-testid="notebook-name">
          {nb.name}
        </span>
        {props.plainMark && (
          <span className="qm-nb-plain-mark" data-testid="notebook-plain-mark" title={t('sidebar.not_encrypted_hint')}>
            {t('sidebar.not_encrypted')}
          </span>
        )}
        {locked ? (
          <span data-testid="lock-indicator" className="qm-nb-count">
            <Lock size={12} aria-hidden />
          </span>
        ) : (
          <span className="qm-nb-count" data-testid="notebook-note-count">
            {nb.noteCount}
          </span>
        )}
        {canExpand && (
          <button
            type="button"
            className="qm-nb-chevron"
            data-testid="notebook-expand"
            aria-expanded={open}
            aria-label={nb.name}
            onClick={(e) => {
              e.stopPropagation();
              x.onToggleExpand?.(nb.id);
            }}
          >
            {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
          </button>
        )}
      </li>
      {canExpand && open && drag.dragKind !== 'nb-reorder' && x.tree?.(nb)}
    </>
  );
}
