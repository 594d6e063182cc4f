// The facets of the shown note in the information panel: each value with its menu of
// options and a field for a new one, a remove button, and the list that adds a facet.

import { useRef, useState, type KeyboardEvent } from 'react';
import { ChevronDown, Plus, Settings2, X } from 'lucide-react';
import { Menu } from '../controls/Menu';
import { useTranslation } from '../state/useTranslation';
import type { FacetDefinition } from '../organise/tags';

export interface FacetsSectionProps {
  definitions: FacetDefinition[];
  values: Record<string, string>;
  /** Facets added here for this note; the panel forgets them with the note. */
  added: string[];
  onAdd(facetId: string): void;
  onSelectValue(facetId: string, value: string): void;
  /** Sets the value (null removes it); a value not among the options joins them first. */
  onSetValue(facetId: string, value: string | null): void;
  readOnly: boolean;
}

/** The section header's button that opens the facet management dialog. */
export function FacetsManageButton(props: { onManage(): void }) {
  const t = useTranslation();
  return (
    <button
      type="button"
      className="qm-info-head-action"
      data-testid="info-facets-manage"
      aria-label={t('facets.title')}
      title={t('facets.title')}
      onClick={props.onManage}
    >
      <Settings2 size={14} aria-hidden />
    </button>
  );
}

function ValueMenu(props: {
  definition: FacetDefinition;
  onChoose(value: string): void;
  onClose(): void;
  anchor: React.RefObject<HTMLButtonElement | null>;
}) {
  const t = useTranslation();
  const [typed, setTyped] = useState('');
  const add = () => {
    const v = typed.trim();
    if (v !== '') props.onChoose(v);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      add();
    }
  };
  return (
    <Menu className="qm-info-menu" testId={`info-facet-menu-${props.definition.id}`} inside={[props.anchor]} onClose={props.onClose}>
      {props.definition.options.map((o) => (
        <button key={o} type="button" role="menuitem" onClick={() => props.onChoose(o)}>
          {o}
        </button>
      ))}
      <div className="qm-info-menu-add">
        <input
          value={typed}
          placeholder={t('noteinfo.new_value_placeholder')}
          aria-label={t('noteinfo.new_value_placeholder')}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={onKey}
        />
        <button
          type="button"
          aria-label={t('noteinfo.new_value_placeholder')}
          title={t('noteinfo.new_value_placeholder')}
          disabled={typed.trim() === ''}
          onClick={add}
        >
          <Plus size={14} aria-hidden />
        </button>
      </div>
    </Menu>
  );
}

function FacetRow(props: {
  definition: FacetDefinition;
  value: string | undefined;
  readOnly: boolean;
  onSelectValue(v: string): void;
  onSet(v: string | null): void;
}) {
  const t = useTranslation();
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const d = props.definition;
  return (
    <div className="qm-info-facet" data-testid={`info-facet-${d.id}`}>
      <span className="qm-info-facet-name">{d.name}</span>
      {props.value !== undefined ? (
        <button type="button" className="qm-info-chip" onClick={() => props.onSelectValue(props.value!)}>
          {props.value}
        </button>
      ) : (
        <span className="qm-info-muted">{t('noteinfo.not_set')}</span>
      )}
      {!props.readOnly && (
        <>
          <button
            ref={anchor}
            type="button"
            className="qm-info-icon"
            aria-haspopup="menu"
            aria-expanded={open}
            aria-label={d.name}
            title={d.name}
            onClick={() => setOpen(!open)}
          >
            <ChevronDown size={14} aria-hidden />
          </button>
          {props.value !== undefined && (
            <button
              type="button"
              className="qm-info-icon"
              aria-label={`${d.name}: ${t('noteinfo.not_set')}`}
              title={`${d.name}: ${t('noteinfo.not_set')}`}
              onClick={() => props.onSet(null)}
            >
              <X size={14} aria-hidden />
            </button>
          )}
        </>
      )}
      {open && (
        <ValueMenu
          definition={d}
          anchor={anchor}
          onClose={() => setOpen(false)}
          onChoose={(v) => {
            setOpen(false);
            props.onSet(v);
          }}
        />
      )}
    </div>
  );
}

function AddList(props: {
  candidates: FacetDefinition[];
  allShown: boolean;
  onAdd(id: string): void;
  onClose(): void;
  anchor: React.RefObject<HTMLButtonElement | null>;
}) {
  const t = useTranslation();
  const [filter, setFilter] = useState('');
  const shown = props.candidates.filter((d) => d.name.toLowerCase().includes(filter.toLowerCase()));
  return (
    <Menu className="qm-info-menu" testId="info-facet-add-list" inside={[props.anchor]} onClose={props.onClose}>
      <input
        autoFocus
        value={filter}
        placeholder={t('noteinfo.search_placeholder')}
        aria-label={t('noteinfo.search_placeholder')}
        onChange={(e) => setFilter(e.target.value)}
      />
      {shown.length === 0 ? (
        <p className="qm-info-muted">{t(props.allShown ? 'noteinfo.all_added' : 'noteinfo.no_match')}</p>
      ) : (
        shown.map((d) => (
          <button key={d.id} type="button" role="menuitem" onClick={() => props.onAdd(d.id)}>
            {d.name}
          </button>
        ))
      )}
    </Menu>
  );
}

export function FacetsSection(props: FacetsSectionProps) {
  const t = useTranslation();
  const [adding, setAdding] = useState(false);
  const addButton = useRef<HTMLButtonElement>(null);
  const shown = props.definitions.filter((d) => props.values[d.id] !== undefined || props.added.includes(d.id));
  const rest = props.definitions.filter((d) => !shown.includes(d));
  return (
    <>
      {props.definitions.length === 0 ? (
        <p className="qm-info-muted">{t('info.no_facets')}</p>
      ) : (
        <>
          {shown.map((d) => (
            <FacetRow
              key={d.id}
              definition={d}
              value={props.values[d.id]}
              readOnly={props.readOnly}
              onSelectValue={(v) => props.onSelectValue(d.id, v)}
              onSet={(v) => props.onSetValue(d.id, v)}
            />
          ))}
          {!props.readOnly && (
            <div className="qm-info-add">
              <button ref={addButton} type="button" data-testid="info-facet-add" aria-expanded={adding} onClick={() => setAdding(!adding)}>
                <Plus size={14} aria-hidden />
                {t('facets.add_button')}
              </button>
              {adding && (
                <AddList
                  candidates={rest}
                  allShown={rest.length === 0}
                  anchor={addButton}
                  onClose={() => setAdding(false)}
                  onAdd={(id) => {
                    setAdding(false);
                    props.onAdd(id);
                  }}
                />
              )}
            </div>
          )}
        </>
      )}
    </>
  );
}
