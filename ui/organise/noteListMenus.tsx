// The note list's menus and dialogs: the sort and view menu buttons, the row context menu
// with its arrow-key focus, the copy confirmation and the picker of notes to add to a folio.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { BookCopy } from 'lucide-react';
import { useTranslation } from '../frame/i18n/useTranslation';
import { useDismiss } from '../controls/useDismiss';
import type { NoteEntry } from './noteEntry';
import type { CopyWarning } from './noteCopyMenu';

/** Picks notes of the folio's notebook that are not in the folio yet. */
export function AddExistingNotesDialog({ notes, onCancel, onAdd }: { notes: NoteEntry[]; onCancel(): void; onAdd(ids: string[]): void }) {
  const t = useTranslation();
  const [filter, setFilter] = useState('');
  const [checked, setChecked] = useState<ReadonlySet<string>>(new Set());
  const q = filter.trim().toLowerCase();
  const shown = q === '' ? notes : notes.filter((e) => e.title.toLowerCase().includes(q));
  return (
    <div className="qm-confirm" role="dialog" data-testid="add-existing-dialog">
      <h3>{t('notelist.add_to_folio_title')}</h3>
      <input placeholder={t('notelist.search_notes_ph')} value={filter} onChange={(e) => setFilter(e.target.value)} />
      <div className="qm-add-existing-list">
        {shown.length === 0 ? (
          <p className="qm-hint">{t('notelist.no_notes_to_add')}</p>
        ) : (
          shown.map((e) => (
            <label key={e.id}>
              <input
                type="checkbox"
                checked={checked.has(e.id)}
                onChange={() =>
                  setChecked((c) => {
                    const next = new Set(c);
                    if (next.has(e.id)) next.delete(e.id);
                    else next.add(e.id);
                    return next;
                  })
                }
              />
              {e.title || t('notelist.untitled')}
            </label>
          ))
        )}
      </div>
      <div>{t('notelist.selected_count', { n: checked.size })}</div>
      <button type="button" onClick={onCancel}>
        {t('common.cancel')}
      </button>
      <button type="button" disabled={checked.size === 0} onClick={() => onAdd(notes.filter((e) => checked.has(e.id)).map((e) => e.id))}>
        {t('common.add')}
      </button>
    </div>
  );
}

/** Asks before notes are copied into another notebook; Escape or a press outside cancels. */
export function CopyConfirmPanel(props: { count: number; name: string; warning: CopyWarning | null; onCancel(): void; onConfirm(): void }) {
  const t = useTranslation();
  const ref = useRef<HTMLDivElement | null>(null);
  useDismiss([ref], props.onCancel);
  const confirmRef = useRef<HTMLButtonElement | null>(null);
  useEffect(() => confirmRef.current?.focus(), []);
  return (
    <div ref={ref} className="qm-confirm" role="dialog" aria-modal="true" aria-labelledby="qm-copy-confirm-title" data-testid="copy-confirm">
      <h3 id="qm-copy-confirm-title">{t('notelist.move_confirm_title')}</h3>
      <p>{props.count > 1 ? t('notelist.move_target_count', { n: props.count, name: props.name }) : t('notelist.move_target_single', { name: props.name })}</p>
      {props.warning && <p className="qm-copy-warning">{`⚠️ ${t(props.warning)}`}</p>}
      <button type="button" onClick={props.onCancel}>
        {t('common.cancel')}
      </button>
      <button type="button" ref={confirmRef} data-testid="copy-confirm-button" onClick={props.onConfirm}>
        <BookCopy size={ICON} aria-hidden /> {t('notelist.move_button')}
      </button>
    </div>
  );
}

export const MENU_MARGIN = 4;
export const ICON = 14;

/** An icon button that opens a menu, named by its label; Arrow Down moves into the open menu. */
export function MenuToggle(props: { buttonRef: React.RefObject<HTMLButtonElement | null>; menuRef: React.RefObject<HTMLDivElement | null>; testId: string; label: string; open: boolean; onClick(): void; children: ReactNode }) {
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== 'ArrowDown' || !props.open || !props.menuRef.current) return;
    e.preventDefault();
    stepMenuFocus(props.menuRef.current, 'Home');
  };
  return (
    <button ref={props.buttonRef} type="button" data-testid={props.testId} title={props.label} aria-label={props.label} aria-haspopup="menu" aria-expanded={props.open} onClick={props.onClick} onKeyDown={onKeyDown}>
      {props.children}
    </button>
  );
}

/** Moves the focus among a menu's enabled items with the arrow keys, Home and End. */
export function stepMenuFocus(menu: HTMLElement, key: string): boolean {
  const items = [...menu.querySelectorAll<HTMLElement>('button:not([disabled]), input')];
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = key === 'ArrowDown' ? (at + 1) % items.length : key === 'ArrowUp' ? (at <= 0 ? items.length - 1 : at - 1) : key === 'Home' ? 0 : key === 'End' ? items.length - 1 : -1;
  if (next < 0) return false;
  items[next]!.focus();
  return true;
}

/**
 * A menu at a point, kept 4 pixels inside the window; Escape, a press outside or a chosen item
 * closes it. It takes the focus when it opens, and gives it back when it closes.
 */
export function ContextMenu({ x, y, onClose, children, testId = 'note-context-menu' }: { x: number; y: number; onClose(): void; children: ReactNode; testId?: string }) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [pos, setPos] = useState({ x, y });
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useDismiss([ref], onClose);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({ x: Math.max(MENU_MARGIN, Math.min(x, window.innerWidth - r.width - MENU_MARGIN)), y: Math.max(MENU_MARGIN, Math.min(y, window.innerHeight - r.height - MENU_MARGIN)) });
  }, [x, y]);
  useEffect(() => {
    const el = ref.current;
    const before = document.activeElement as HTMLElement | null;
    el?.querySelector<HTMLElement>('input, button:not([disabled])')?.focus({ preventScroll: true });
    return () => {
      const now = document.activeElement;
      if (before?.isConnected && (now === null || now === document.body || el?.contains(now))) before.focus({ preventScroll: true });
    };
  }, []);
  return (
    <div
      ref={ref}
      className="qm-context-menu"
      role="menu"
      data-testid={testId}
      style={{ position: 'fixed', left: pos.x, top: pos.y }}
      onKeyDown={(e) => {
        if ((e.target as Element).tagName === 'INPUT' && e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
        if (stepMenuFocus(e.currentTarget, e.key)) e.preventDefault();
      }}
      onClick={(e) => {
        e.stopPropagation();
        const item = (e.target as Element).closest('button:not([disabled])');
        // An item that opens a submenu keeps the menu open.
        if (item && !item.hasAttribute('aria-haspopup')) closeRef.current();
      }}
    >
      {children}
    </div>
  );
}
