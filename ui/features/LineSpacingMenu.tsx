// The editor toolbar's line-spacing menu: the note's own spacing, or automatic (the
// notebook's, else the window's), stored through the store's `updateNoteSpacing`.

import { useRef, useState } from 'react';
import { Check, UnfoldVertical } from 'lucide-react';
import { Menu } from '../controls/Menu';
import { useTranslation } from '../state/useTranslation';
import type { LineSpacing } from '../state/store';
import './lineSpacing.css';

export const SPACING_CHOICES: readonly (LineSpacing | null)[] = [null, 'tight', 'compact', 'standard', 'relaxed'];

const keyOf = (s: LineSpacing | null) => s ?? 'auto';

export interface LineSpacingMenuProps {
  /** The note's own spacing; undefined follows the notebook. */
  own: LineSpacing | undefined;
  /** The spacing the body shows. */
  effective: string;
  disabled?: boolean;
  onChoose(spacing: LineSpacing | null): void;
}

export function LineSpacingMenu(props: LineSpacingMenuProps) {
  const t = useTranslation();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const title = t('editor.spacing.title');
  return (
    <span className="qm-spacing">
      <button
        ref={button}
        type="button"
        data-action="lineSpacing"
        aria-label={title}
        title={title}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={props.disabled}
        onMouseDown={(e) => e.preventDefault()}
        onClick={() => setOpen(!open)}
      >
        <UnfoldVertical size={16} aria-hidden />
      </button>
      {open && (
        <Menu
          className="qm-spacing-menu"
          label={t('editor.spacing.note_title')}
          testId="line-spacing-menu"
          inside={[button]}
          onClose={() => setOpen(false)}
          keepFocus
        >
          <div className="qm-spacing-head">{t('editor.spacing.note_title')}</div>
          {SPACING_CHOICES.map((s) => {
            const chosen = (props.own ?? null) === s;
            return (
              <button
                key={keyOf(s)}
                type="button"
                role="menuitemradio"
                aria-checked={chosen}
                data-spacing={keyOf(s)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => {
                  setOpen(false);
                  if (!chosen) props.onChoose(s);
                }}
              >
                <span className="qm-spacing-check">{chosen && <Check size={12} aria-hidden />}</span>
                <span>
                  <span className="qm-spacing-name">{t(`editor.spacing.${keyOf(s)}`)}</span>
                  <span className="qm-spacing-desc">{t(`editor.spacing.${keyOf(s)}_desc`)}</span>
                </span>
              </button>
            );
          })}
          <div className="qm-spacing-current">
            {t('editor.spacing.current')}: {t(`editor.spacing.${props.effective}`)}
          </div>
        </Menu>
      )}
    </span>
  );
}
