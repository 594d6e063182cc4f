// Items of the note list's row menu that keep state or words of their own: the "copy to
// notebook" entry with its submenu of destinations, and the pin entry's label.

import { useState } from 'react';
import { BookCopy, ChevronRight, FileText, Pin } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { ListNotebook } from '../storage/paging';
import { copyDestinations, copyWarning, type CopyWarning } from './noteCopyMenu';
import { ICON, MENU_MARGIN } from './noteListMenus';

export interface CopyToNotebookItemProps {
  notebooks: readonly ListNotebook[];
  unlockedIds: readonly string[];
  /** The notebooks of the notes the menu acts on, for the warnings. */
  sources(): readonly ListNotebook[];
  onChoose(notebook: ListNotebook, warning: CopyWarning | null): void;
}

/** The entry opens its submenu on hover, a click or the right arrow key (which focuses its first destination). */
export function CopyToNotebookItem({ notebooks, unlockedIds, sources, onChoose }: CopyToNotebookItemProps) {
  const t = useTranslation();
  const [copySubmenu, setCopySubmenu] = useState(false);
  return (
    <div className="qm-submenu-anchor" onMouseEnter={() => setCopySubmenu(true)} onMouseLeave={() => setCopySubmenu(false)}>
      <button
        type="button"
        role="menuitem"
        data-menu-item="copy-to-notebook"
        aria-haspopup="menu"
        aria-expanded={copySubmenu}
        onClick={() => setCopySubmenu(true)}
        onKeyDown={(e) => {
          if (e.key !== 'ArrowRight') return;
          e.preventDefault();
          e.stopPropagation();
          setCopySubmenu(true);
          requestAnimationFrame(() => (e.currentTarget.parentElement?.querySelector<HTMLElement>('.qm-submenu button') ?? null)?.focus());
        }}
      >
        <BookCopy size={ICON} aria-hidden /> {t('notelist.move_to_notebook')}{' '}
        <ChevronRight size={ICON} aria-hidden className="qm-submenu-chevron" />
      </button>
      {copySubmenu && (
        <div
          className="qm-submenu"
          role="menu"
          aria-label={t('notelist.move_to_notebook')}
          data-testid="copy-to-notebook-menu"
          ref={(el) => {
            // A submenu that would leave the window opens on the other side.
            if (el && el.getBoundingClientRect().right > window.innerWidth - MENU_MARGIN) el.classList.add('to-left');
          }}
        >
          {copyDestinations(notebooks, unlockedIds).map((dest) => {
            const warning = copyWarning(sources(), dest);
            return (
              <button
                key={dest.id}
                type="button"
                role="menuitem"
                data-notebook-id={dest.id}
                title={warning ? t(warning) : undefined}
                onClick={() => onChoose(dest, warning)}
              >
                {dest.emoji ?? <FileText size={ICON} aria-hidden />} {dest.name ?? dest.id}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

export function PinLabel({ ids, multi, pinSet }: { ids: string[]; multi: boolean; pinSet: readonly string[] }) {
  const t = useTranslation();
  const unpin = ids.every((id) => pinSet.includes(id));
  const word = t(unpin ? 'notelist.unpin' : 'notelist.pin');
  return (
    <>
      <Pin size={ICON} aria-hidden />{' '}
      {multi ? t('notelist.pin_with_count', { word, count: t('resource.files_count', { n: ids.length }) }) : word}
    </>
  );
}
