// The notes that link to the shown note, in their manual order: a click opens one, a drag
// moves it (with a mark where it will land), and the header offers to reset the order.

import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { GripVertical, RotateCcw } from 'lucide-react';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { useTranslation } from '../state/useTranslation';
import type { BacklinkOrder, BacklinkState } from './backlinkOrder';
import { displayTitleOf, dropIndex, movedOrder } from './noteInfo';

/** How far the pointer moves before a press becomes a drag. */
export const DRAG_THRESHOLD_PX = 4;

interface Drag {
  id: string;
  startY: number;
  pointerId: number;
  moving: boolean;
  /** Where the row would land, among the other rows. */
  index: number;
}

function ResetDialog(props: { onCancel(): void; onConfirm(): void }) {
  const t = useTranslation();
  return (
    <ConfirmDialog
      title={t('notelist.sort_reset_confirm_title')}
      testId="info-backlink-reset-dialog"
      confirmTestId="info-backlink-reset-confirm"
      confirmLabel={t('notelist.sort_reset_button')}
      danger
      onCancel={props.onCancel}
      onConfirm={props.onConfirm}
    >
      <p>{t('info.backlink_reset_confirm_body')}</p>
    </ConfirmDialog>
  );
}

export function BacklinksHeaderReset(props: { order: BacklinkOrder; state: BacklinkState | null; noteId: string }) {
  const t = useTranslation();
  const [asking, setAsking] = useState(false);
  // Another note closes the question.
  useEffect(() => setAsking(false), [props.noteId]);
  if (!props.state?.hasSaved || !props.order.canReorder()) return null;
  return (
    <>
      <button
        type="button"
        className="qm-info-head-action"
        data-testid="info-backlink-reset"
        aria-label={t('notelist.sort_reset')}
        title={t('notelist.sort_reset')}
        onClick={() => setAsking(true)}
      >
        <RotateCcw size={14} aria-hidden />
      </button>
      {asking && (
        <ResetDialog
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            props.order.reset(props.noteId);
          }}
        />
      )}
    </>
  );
}

export function BacklinksSection(props: {
  order: BacklinkOrder;
  state: BacklinkState | null;
  noteId: string;
  onOpen(noteId: string): void;
}) {
  const t = useTranslation();
  const list = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const justDragged = useRef(false);
  const s = props.state && props.state.noteId === props.noteId ? props.state : null;
  const canReorder = s !== null && props.order.canReorder();

  const update = (d: Drag | null) => {
    dragRef.current = d;
    setDrag(d);
  };
  const landing = (id: string, y: number) => {
    const rows = [...(list.current?.querySelectorAll<HTMLElement>('[data-backlink-id]') ?? [])].filter((r) => r.dataset.backlinkId !== id);
    return dropIndex(
      rows.map((r) => {
        const box = r.getBoundingClientRect();
        return box.top + box.height / 2;
      }),
      y,
    );
  };
  // A drag ended by the pointer leaving the window (or the window losing focus) drops nothing.
  useEffect(() => {
    if (!drag?.moving) return;
    const end = () => {
      if (!dragRef.current) return;
      update(null);
      void props.order.reload();
    };
    window.addEventListener('blur', end);
    return () => window.removeEventListener('blur', end);
  }, [drag?.moving, props.order]);

  if (s === null) return null;
  const byId = new Map(s.rows.map((r) => [r.id, r]));
  const shown = s.display.filter((id) => byId.has(id));
  if (shown.length === 0) return <p className="qm-info-muted">{t('info.no_backlinks')}</p>;

  const down = (e: ReactPointerEvent<HTMLElement>, id: string) => {
    justDragged.current = false;
    if (!canReorder || e.button !== 0) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    update({ id, startY: e.clientY, pointerId: e.pointerId, moving: false, index: 0 });
  };
  const move = (e: ReactPointerEvent<HTMLElement>) => {
    const d = dragRef.current;
    if (!d || d.pointerId !== e.pointerId) return;
    if (!d.moving && Math.abs(e.clientY - d.startY) < DRAG_THRESHOLD_PX) return;
    update({ ...d, moving: true, index: landing(d.id, e.clientY) });
  };
  const up = (e: ReactPointerEvent<HTMLElement>) => {
    const d = dragRef.current;
    if (!d || d.pointerId !== e.pointerId) return;
    update(null);
    if (!d.moving) return;
    justDragged.current = true;
    const box = list.current?.getBoundingClientRect();
    const inside = box !== undefined && e.clientX >= box.left && e.clientX <= box.right;
    const next = inside ? movedOrder(shown, d.id, landing(d.id, e.clientY)) : null;
    if (!inside) void props.order.reload();
    // The hidden ids of a saved order keep their slots: only the shown ones move.
    else if (next) props.order.reorder(next);
  };
  const cancel = () => {
    if (!dragRef.current) return;
    update(null);
    void props.order.reload();
  };
  const others = drag?.moving ? shown.filter((id) => id !== drag.id) : shown;
  return (
    <div ref={list} className="qm-info-backlinks" data-testid="info-backlinks" data-reorderable={canReorder ? 'true' : 'false'}>
      {shown.map((id) => {
        const row = byId.get(id)!;
        const markBefore = drag?.moving && drag.id !== id && others.indexOf(id) === drag.index;
        return (
          <div key={id}>
            {markBefore && <div className="qm-info-drop-mark" data-testid="info-drop-mark" />}
            <button
              type="button"
              className={`qm-info-backlink${drag?.moving && drag.id === id ? ' is-dragging' : ''}`}
              data-backlink-id={id}
              onPointerDown={(e) => down(e, id)}
              onPointerMove={move}
              onPointerUp={up}
              onPointerCancel={cancel}
              // Alt with an arrow moves the focused row, for those who do not drag.
              aria-keyshortcuts={canReorder ? 'Alt+ArrowUp Alt+ArrowDown' : undefined}
              onKeyDown={(e) => {
                if (!canReorder || !e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
                e.preventDefault();
                const next = movedOrder(shown, id, shown.indexOf(id) + (e.key === 'ArrowUp' ? -1 : 1));
                if (next) props.order.reorder(next);
              }}
              onClick={() => {
                if (justDragged.current) {
                  justDragged.current = false;
                  return;
                }
                props.onOpen(id);
              }}
            >
              {canReorder && <GripVertical size={12} aria-hidden className="qm-info-grip" />}
              <span>{displayTitleOf(row) ?? t('info.untitled')}</span>
            </button>
          </div>
        );
      })}
      {drag?.moving && drag.index >= others.length && <div className="qm-info-drop-mark" data-testid="info-drop-mark" />}
    </div>
  );
}
