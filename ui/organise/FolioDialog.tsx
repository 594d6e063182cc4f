// A folio's create and settings form: its name, tab colour and parent folio, with a preview
// of the tab.

import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Check, ChevronDown, X } from 'lucide-react';
import { Modal } from '../controls/Modal';
import { useTranslation } from '../state/useTranslation';
import type { Notebook } from '../vault/registry';
import { descendantsOf } from './FolioTree';
import { NOTEBOOK_COLORS } from './NotebookSection';
import type { Folio } from '../storage/folioRows';
import { matchesFilter } from './tags';

export const DEFAULT_FOLIO_COLOR = '#F59E0B';
/** The eight tab colours in their order (the notebook colours without the cover default). */
export const FOLIO_COLORS = NOTEBOOK_COLORS.slice(1);

/** The parents a folio may take: any folio of the notebook except itself and its descendants. */
export function parentChoices(folios: readonly Folio[], editing: Folio | null): Folio[] {
  if (!editing) return [...folios];
  const banned = new Set([editing.id, ...descendantsOf(folios, editing.id).map((f) => f.id)]);
  return folios.filter((f) => !banned.has(f.id));
}

export function FolioDialog(props: {
  notebook: Notebook;
  folios: Folio[];
  editing: Folio | null;
  parentId: string | null;
  onCreate(name: string, parentId: string | null, color: string | null): void;
  onSave(name: string, color: string | null, parentId: string | null): void;
  onClose(): void;
}) {
  const t = useTranslation();
  const [name, setName] = useState(props.editing?.name ?? '');
  const [color, setColor] = useState<string | null>(props.editing ? (props.editing.color ?? null) : DEFAULT_FOLIO_COLOR);
  const [parent, setParent] = useState<string | null>(props.editing ? props.editing.parentId : props.parentId);
  const [picking, setPicking] = useState(false);
  const [filter, setFilter] = useState('');
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);
  const choices = parentChoices(props.folios, props.editing).filter((f) => matchesFilter(f.name, filter));
  const save = () => {
    const n = name.trim();
    if (n === '') return;
    if (props.editing) props.onSave(n, color, parent);
    else props.onCreate(n, parent, color);
    props.onClose();
  };
  const parentName = parent === null ? t('sidebar.root_location') : (props.folios.find((f) => f.id === parent)?.name ?? '');
  return (
    <Modal label={t(props.editing ? 'sidebar.folio_settings' : 'sidebar.create_folio')} testId="folio-dialog" onClose={props.onClose}>
      <h2>{t(props.editing ? 'sidebar.folio_settings' : 'sidebar.create_folio')}</h2>
      <label className="qm-field">
        <span>{t('common.name')}</span>
        <input
          ref={nameRef}
          data-testid="folio-dialog-name"
          placeholder={t('sidebar.folio_name_placeholder')}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              save();
            }
          }}
        />
      </label>
      <div className="qm-field">
        <span id="qm-folio-color-label">{t('sidebar.folio_color_label')}</span>
        <div className="qm-folio-colors" role="radiogroup" aria-labelledby="qm-folio-color-label">
          <button
            type="button"
            role="radio"
            aria-checked={color === null}
            data-testid="folio-color"
            data-color=""
            aria-label={t('sidebar.color_none')}
            title={t('sidebar.color_none')}
            onClick={() => setColor(null)}
          >
            <X size={12} aria-hidden />
          </button>
          {FOLIO_COLORS.map(([c, key]) => (
            <button
              key={c}
              type="button"
              role="radio"
              aria-checked={color === c}
              data-testid="folio-color"
              data-color={c}
              aria-label={t(key)}
              title={t(key)}
              style={{ background: c }}
              onClick={() => setColor(c)}
            />
          ))}
        </div>
      </div>
      <div className="qm-field">
        <span>{t('sidebar.location_label')}</span>
        {!props.editing && (
          <div className="qm-folio-location">
            {props.notebook.emoji || '📓'} {props.notebook.name} <small>{t('sidebar.notebook_label')}</small>
          </div>
        )}
        <button type="button" data-testid="folio-parent-button" aria-expanded={picking} onClick={() => setPicking(!picking)}>
          {parentName} <ChevronDown size={12} aria-hidden />
        </button>
        {picking && (
          <div
            className="qm-folio-picker"
            data-testid="folio-parent-picker"
            onKeyDown={(e: KeyboardEvent) => {
              if (e.key === 'Escape') {
                e.stopPropagation();
                e.preventDefault();
                setPicking(false);
              }
            }}
          >
            <input
              autoFocus
              aria-label={t('sidebar.folio_parent_search_placeholder')}
              placeholder={t('sidebar.folio_parent_search_placeholder')}
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
            <ul role="listbox">
              {[null, ...choices].map((f) => (
                <li
                  key={f?.id ?? ''}
                  role="option"
                  aria-selected={parent === (f?.id ?? null)}
                  data-testid="folio-parent-option"
                  onClick={() => (setParent(f?.id ?? null), setPicking(false))}
                >
                  {parent === (f?.id ?? null) && <Check size={12} aria-hidden />} {f ? f.name : t('sidebar.root_location')}
                </li>
              ))}
            </ul>
            {choices.length === 0 && props.folios.length > 0 && <p>{t('sidebar.folio_parent_no_results')}</p>}
          </div>
        )}
      </div>
      <div className="qm-folio-preview" aria-hidden>
        <span className="qm-folio-bar" style={{ background: color ?? 'transparent' }} />
        {name.trim() || t('sidebar.folio_name_default')}
      </div>
      <div className="qm-dialog-actions">
        <button type="button" onClick={props.onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" className="qm-primary" data-testid="folio-dialog-save" disabled={name.trim() === ''} onClick={save}>
          {t(props.editing ? 'common.save' : 'common.create')}
        </button>
      </div>
    </Modal>
  );
}
