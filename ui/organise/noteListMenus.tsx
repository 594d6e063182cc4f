// The note list's menus and dialogs: the sort and view menu buttons, the row context menu
// with its arrow-key focus, the copy confirmation and the picker of notes to add to a folio.

import { useState, type ReactNode } from 'react';
import { BookCopy } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { MENU_MARGIN, Menu, stepMenuFocus } from '../controls/Menu';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import { Modal } from '../controls/Modal';
import type { NoteEntry } from '../state/noteEntry';
import type { CopyWarning } from './noteCopyMenu';

/** Picks notes of the folio's notebook that are not in the folio yet. */
export function AddExistingNotesDialog({ notes, onCancel, onAdd }: { notes: NoteEntry[]; onCancel(): void; onAdd(ids: string[]): void }) {
  const t = useTranslation();
  const [filter, setFilter] = useState('');
  const [checked, setChecked] = useState<ReadonlySet<string>>(new Set());
  const q = filter.trim().toLowerCase();
  const shown = q === '' ? notes : notes.filter((e) => e.title.toLowerCase().includes(q));
  return (
    <Modal labelledBy="qm-add-existing-title" testId="add-existing-dialog" onClose={onCancel}>
      <h2 id="qm-add-existing-title">{t('notelist.add_to_folio_title')}</h2>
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
      <div className="qm-dialog-actions">
        <button type="button" onClick={onCancel}>
          {t('common.cancel')}
        </button>
        <button
          type="button"
          className="qm-primary"
          disabled={checked.size === 0}
          onClick={() => onAdd(notes.filter((e) => checked.has(e.id)).map((e) => e.id))}
        >
          {t('common.add')}
        </button>
      </div>
    </Modal>
  );
}

/** Asks before notes are copied into another notebook; Escape or a press outside cancels. */
export function CopyConfirmPanel(props: { count: number; name: string; warning: CopyWarning | null; onCancel(): void; onConfirm(): void }) {
  const t = useTranslation();
  return (
    <ConfirmDialog
      title={t('notelist.move_confirm_title')}
      testId="copy-confirm"
      confirmTestId="copy-confirm-button"
      confirmLabel={
        <>
          <BookCopy size={ICON} aria-hidden /> {t('notelist.move_button')}
        </>
      }
      onCancel={props.onCancel}
      onConfirm={props.onConfirm}
    >
      <p>
        {props.count > 1
          ? t('notelist.move_target_count', { n: props.count, name: props.name })
          : t('notelist.move_target_single', { name: props.name })}
      </p>
      {props.warning && <p className="qm-copy-warning">{`⚠️ ${t(props.warning)}`}</p>}
    </ConfirmDialog>
  );
}

export { MENU_MARGIN, stepMenuFocus };
export const ICON = 14;

/** An icon button that opens a menu, named by its label; Arrow Down moves into the open menu. */
export function MenuToggle(props: {
  buttonRef: React.RefObject<HTMLButtonElement | null>;
  menuRef: React.RefObject<HTMLDivElement | null>;
  testId: string;
  label: string;
  open: boolean;
  onClick(): void;
  children: ReactNode;
}) {
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key !== 'ArrowDown' || !props.open || !props.menuRef.current) return;
    e.preventDefault();
    stepMenuFocus(props.menuRef.current, 'Home');
  };
  return (
    <button
      ref={props.buttonRef}
      type="button"
      data-testid={props.testId}
      title={props.label}
      aria-label={props.label}
      aria-haspopup="menu"
      aria-expanded={props.open}
      onClick={props.onClick}
      onKeyDown={onKeyDown}
    >
      {props.children}
    </button>
  );
}

/** The list's menus at a point: the shared menu, named as the list's tests know it. */
export function ContextMenu(props: { x: number; y: number; onClose(): void; children: ReactNode; testId?: string }) {
  return <Menu {...props} testId={props.testId ?? 'note-context-menu'} />;
}
