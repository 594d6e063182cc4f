// The folio tab: the folios the shown note belongs to, each one a way to that folio or out
// of it, and a menu to add the note to another folio.

import { useRef, useState } from 'react';
import { Check, X } from 'lucide-react';
import { folioTree, readListFolio } from '../../organise/actions';
import type { Folio } from '../../storage/folioRows';
import type { NoteEntry } from '../../state/noteEntry';
import { useTranslation } from '../../state/useTranslation';
import { Menu } from '../../controls/Menu';

export interface FolioMembershipViewProps {
  /** The shown note; null when there is not exactly one. */
  note: NoteEntry | null;
  /** The folios of the note's notebook. */
  folios: Folio[];
  onGoToFolio(folioId: string): void;
  /** Absent until the folio actions are plugged in. */
  onAdd?(folioId: string): void;
  onRemove?(folioId: string): void;
}

export function FolioMembershipView(props: FolioMembershipViewProps) {
  const t = useTranslation();
  const [confirming, setConfirming] = useState<string | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [filter, setFilter] = useState('');
  const menu = useRef<HTMLDivElement>(null);

  if (!props.note)
    return (
      <p className="qm-hint" data-testid="folio-view-empty">
        {t('folio.select_page')}
      </p>
    );
  const folios = props.folios.map(readListFolio);
  if (folios.length === 0)
    return (
      <p className="qm-hint" data-testid="folio-view-empty">
        {t('folio.no_folios_create_from_sidebar')}
      </p>
    );
  const members = folios.filter((f) => props.note!.memberFolioIds.includes(f.id));
  const q = filter.trim().toLowerCase();
  // The tree indents 12 px a level from 12; this menu indents 16 a level.
  const rows =
    q === ''
      ? folioTree(folios, '').map((r) => ({ folio: r.folio, indent: ((r.indent - 12) / 12) * 16 }))
      : folios.filter((f) => (f.name ?? '').toLowerCase().includes(q)).map((folio) => ({ folio, indent: 0 }));

  return (
    <section className="qm-folio-view" data-testid="folio-view">
      <h3>{t('folio.member_section_title')}</h3>
      {members.length === 0 ? (
        <p className="qm-hint">{t('folio.not_in_any_folio')}</p>
      ) : (
        <ul className="qm-folio-chips">
          {members.map((f) => (
            <li key={f.id} className="qm-folio-chip" data-folio-id={f.id}>
              {confirming === f.id ? (
                <>
                  <span>{t('folio.confirm_remove')}</span>
                  <button type="button" onClick={() => (setConfirming(null), props.onRemove?.(f.id))}>
                    {t('folio.remove')}
                  </button>
                  <button type="button" onClick={() => setConfirming(null)}>
                    {t('folio.cancel_back')}
                  </button>
                </>
              ) : (
                <>
                  <button type="button" title={t('folio.move_to', { name: f.name ?? '' })} onClick={() => props.onGoToFolio(f.id)}>
                    {f.emoji ? `${f.emoji} ` : ''}
                    {f.name}
                  </button>
                  {props.onRemove && (
                    <button
                      type="button"
                      title={t('folio.remove_from', { name: f.name ?? '' })}
                      aria-label={t('folio.remove_from', { name: f.name ?? '' })}
                      onClick={() => setConfirming(f.id)}
                    >
                      <X size={12} aria-hidden />
                    </button>
                  )}
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      {props.onAdd && (
        <div className="qm-folio-add" ref={menu}>
          <button type="button" onClick={() => setMenuOpen((o) => !o)}>
            {t('folio.add_button')}
          </button>
          {menuOpen && (
            <Menu className="qm-menu" inside={[menu]} onClose={() => setMenuOpen(false)}>
              <input autoFocus value={filter} placeholder={t('notelist.search_folios_ph')} onChange={(e) => setFilter(e.target.value)} />
              {rows.map(({ folio, indent }) => {
                const member = props.note!.memberFolioIds.includes(folio.id);
                return (
                  <button
                    key={folio.id}
                    type="button"
                    role="menuitemcheckbox"
                    aria-checked={member}
                    style={{ paddingLeft: 8 + indent }}
                    onClick={() => {
                      setMenuOpen(false);
                      if (member) props.onRemove?.(folio.id);
                      else props.onAdd?.(folio.id);
                    }}
                  >
                    {member && <Check size={12} aria-hidden />} {folio.name}
                  </button>
                );
              })}
            </Menu>
          )}
        </div>
      )}
    </section>
  );
}
