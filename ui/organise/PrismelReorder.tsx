// The order of one layer's candidates, set by dragging their handles, with a check box each;
// saving stores the order and the checked ones as the layer's custom order and selection.

import { useEffect, useRef, useState } from 'react';
import { CheckCheck, GripVertical, Save, Square, X } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { Modal } from '../controls/Modal';
import { byCollation, isChecked, takesAll, type Candidate, type PrismelLayer } from '../storage/prismelEngine';

/** The candidates in the layer's custom order: known ones by position, the others after them by name. */
export function inCustomOrder(candidates: readonly Candidate[], order: readonly string[] | undefined): Candidate[] {
  const at = new Map((order ?? []).map((p, i) => [p.toLowerCase(), i] as const));
  const rank = (c: Candidate) => Math.min(...c.paths.map((p) => at.get(p.toLowerCase()) ?? Number.POSITIVE_INFINITY));
  return [...candidates].sort((a, b) => {
    const ra = rank(a);
    const rb = rank(b);
    return ra !== rb ? (ra < rb ? -1 : 1) : byCollation(a.name, b.name);
  });
}

/** The layer after the dialog's save: every path in order; all checked is "all", else the checked paths. */
export function savedOrder(layer: PrismelLayer, items: readonly Candidate[], checked: ReadonlySet<string>): PrismelLayer {
  const customOrder = items.flatMap((c) => c.paths);
  const all = items.every((c) => checked.has(c.key));
  return { ...layer, customOrder, selectAll: all, selected: all ? [] : items.filter((c) => checked.has(c.key)).flatMap((c) => c.paths) };
}

export function PrismelReorder(props: {
  layerNo: number;
  layer: PrismelLayer;
  candidates: Candidate[];
  onSave(layer: PrismelLayer): void;
  onClose(): void;
}) {
  const t = useTranslation();
  const listRef = useRef<HTMLOListElement | null>(null);
  const [items, setItems] = useState(() => inCustomOrder(props.candidates, props.layer.customOrder));
  const [checked, setChecked] = useState(
    () => new Set(props.candidates.filter((c) => takesAll(props.layer) || isChecked(props.layer, c)).map((c) => c.key)),
  );
  const [drag, setDrag] = useState<{ from: number; to: number } | null>(null);

  const dragging = drag !== null;
  const latest = useRef({ drag, items });
  latest.current = { drag, items };
  // A drag follows the pointer over the whole window, also past the dialog's edge.
  useEffect(() => {
    if (!dragging) return;
    // The gap the pointer is over: before the row whose middle lies below it.
    const gapAt = (y: number) => {
      const rows = [...(listRef.current?.children ?? [])];
      const i = rows.findIndex((r) => {
        const box = r.getBoundingClientRect();
        return y < box.top + box.height / 2;
      });
      return i < 0 ? rows.length : i;
    };
    const move = (e: PointerEvent) => {
      const now = latest.current.drag;
      if (now) setDrag({ ...now, to: gapAt(e.clientY) });
    };
    const drop = () => {
      const { drag: now, items: list } = latest.current;
      if (!now) return;
      const next = [...list];
      const [moved] = next.splice(now.from, 1);
      next.splice(now.to > now.from ? now.to - 1 : now.to, 0, moved!);
      setItems(next);
      setDrag(null);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', drop);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', drop);
    };
  }, [dragging]);
  return (
    <Modal
      panelClass="qm-prismel-reorder"
      label={t('prismel.reorder_title', { n: props.layerNo })}
      testId="prismel-reorder"
      onClose={props.onClose}
    >
      <div className="qm-modal-head">
        <h2>{t('prismel.reorder_title', { n: props.layerNo })}</h2>
        <button type="button" className="qm-icon-button" aria-label={t('common.close')} title={t('common.close')} onClick={props.onClose}>
          <X size={16} aria-hidden />
        </button>
      </div>
      <div className="qm-prismel-row">
        <span className="qm-prismel-sub">{t('prismel.drag_hint')}</span>
        <span className="qm-prismel-gap" />
        <button type="button" onClick={() => setChecked(new Set(items.map((c) => c.key)))}>
          <CheckCheck size={14} aria-hidden /> {t('prismel.all_on')}
        </button>
        <button type="button" onClick={() => setChecked(new Set())}>
          <Square size={14} aria-hidden /> {t('prismel.all_off')}
        </button>
        <span className="qm-prismel-sub">{t('prismel.selected_count', { checked: checked.size, total: items.length })}</span>
      </div>
      {items.length === 0 ? (
        <p className="qm-prismel-sub">{t('prismel.no_items')}</p>
      ) : (
        <ol className="qm-prismel-order" ref={listRef}>
          {items.map((c, i) => (
            <li
              key={c.key}
              className={
                drag?.to === i
                  ? 'qm-prismel-insert'
                  : drag?.to === items.length && i === items.length - 1
                    ? 'qm-prismel-insert-after'
                    : undefined
              }
            >
              <span
                className="qm-prismel-handle"
                role="button"
                tabIndex={0}
                aria-label={`${t('prismel.drag_hint')} ${c.name}`}
                onPointerDown={(e) => (e.preventDefault(), setDrag({ from: i, to: i }))}
              >
                <GripVertical size={14} aria-hidden />
              </span>
              <span className="qm-prismel-sub">{i + 1}</span>
              <input
                type="checkbox"
                aria-label={c.name}
                checked={checked.has(c.key)}
                onChange={() => {
                  const next = new Set(checked);
                  if (next.has(c.key)) next.delete(c.key);
                  else next.add(c.key);
                  setChecked(next);
                }}
              />
              <span>{c.name}</span>
              {c.paths.length > 1 && <span className="qm-prismel-times">×{c.paths.length}</span>}
            </li>
          ))}
        </ol>
      )}
      <div className="qm-modal-actions">
        <button
          type="button"
          className="qm-primary"
          title={t('prismel.save_reorder')}
          onClick={() => props.onSave(savedOrder(props.layer, items, checked))}
        >
          <Save size={14} aria-hidden /> {t('prismel.save_reorder')}
        </button>
      </div>
    </Modal>
  );
}
