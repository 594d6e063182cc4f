// The first step of the layered image search: the notes to search, chosen directly or through
// their folios, tags and facet values, with a filter, select-all and the start of the scan.
// The choice itself lives in `usePrismelChoice`, held by the dialog across its steps.

import { useMemo, useState } from 'react';
import { CheckCheck, Diamond, FileText, Folders, RefreshCw, Search, Square, Tag, type LucideIcon } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { NoteEntry } from '../state/noteEntry';
import { chosenNotes, sourceRows, type PrismelSource, type SourceFolio } from './prismelSources';
import type { FacetDefinition } from './tags';

const SOURCES: {
  id: PrismelSource;
  key: 'prismel.tab_note' | 'prismel.tab_folio' | 'prismel.tab_tag' | 'prismel.tab_facet';
  icon: LucideIcon;
}[] = [
  { id: 'note', key: 'prismel.tab_note', icon: FileText },
  { id: 'folio', key: 'prismel.tab_folio', icon: Folders },
  { id: 'tag', key: 'prismel.tab_tag', icon: Tag },
  { id: 'facet', key: 'prismel.tab_facet', icon: Diamond },
];
const PLACEHOLDER = {
  note: 'prismel.search_note_placeholder',
  folio: 'prismel.search_folio_placeholder',
  tag: 'prismel.search_tag_placeholder',
  facet: 'prismel.search_facet_placeholder',
} as const;
const EMPTY = {
  note: 'prismel.no_matching_notes',
  folio: 'prismel.no_folios',
  tag: 'prismel.no_tags',
  facet: 'prismel.no_facets',
} as const;

/** What is chosen, kept by the dialog so that coming back from the search finds it as it was. */
export function usePrismelChoice(notes: NoteEntry[], folios: SourceFolio[], facets: FacetDefinition[], untitled: string) {
  const [source, setSource] = useState<PrismelSource>('note');
  const [filter, setFilter] = useState('');
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const allRows = useMemo(() => sourceRows(source, notes, folios, facets, '', untitled), [source, notes, folios, facets, untitled]);
  const rows = useMemo(
    () => sourceRows(source, notes, folios, facets, filter, untitled),
    [source, notes, folios, facets, filter, untitled],
  );
  return { source, setSource, filter, setFilter, checked, setChecked, rows, chosen: chosenNotes(allRows, checked, notes) };
}

export interface PrismelSourcePickerProps {
  notes: NoteEntry[];
  choice: ReturnType<typeof usePrismelChoice>;
  /** The load of every note of the notebook, and its retry. */
  loadState: 'loading' | 'ready' | 'failed';
  onRetryLoad(): void;
  scanning: boolean;
  notice: string | null;
  onStart(chosen: NoteEntry[]): void;
}

export function PrismelSourcePicker(props: PrismelSourcePickerProps) {
  const t = useTranslation();
  const { loadState } = props;
  const { source, setSource, filter, setFilter, checked, setChecked, rows, chosen } = props.choice;
  const loading = loadState === 'loading';
  const toggle = (key: string) => {
    const next = new Set(checked);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setChecked(next);
  };

  return (
    <div className="qm-prismel-body">
      <div className="qm-prismel-tabs" role="tablist">
        {SOURCES.map((s) => (
          <button
            key={s.id}
            type="button"
            role="tab"
            aria-selected={source === s.id}
            data-testid={`prismel-tab-${s.id}`}
            onClick={() => (setSource(s.id), setChecked(new Set()), setFilter(''))}
          >
            <s.icon size={14} aria-hidden /> {t(s.key)}
          </button>
        ))}
      </div>
      <div className="qm-prismel-row">
        <input
          className="qm-prismel-filter"
          aria-label={t(PLACEHOLDER[source])}
          placeholder={t(PLACEHOLDER[source])}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        <button
          type="button"
          data-testid="prismel-select-all"
          disabled={loadState !== 'ready'}
          onClick={() => setChecked(new Set([...checked, ...rows.map((r) => r.key)]))}
        >
          <CheckCheck size={14} aria-hidden /> {t('prismel.select_all')}
        </button>
        <button type="button" onClick={() => setChecked(new Set())}>
          <Square size={14} aria-hidden /> {t('prismel.deselect_all')}
        </button>
      </div>
      {loading && (
        <p className="qm-prismel-sub" data-testid="prismel-loading">
          {t('notelist.bulk_loading')} {props.notes.length}
        </p>
      )}
      {loadState === 'failed' && (
        <p className="qm-prismel-error">
          {t('prismel.full_load_failed')}{' '}
          <button type="button" onClick={props.onRetryLoad}>
            <RefreshCw size={14} aria-hidden /> {t('prismel.full_load_retry')}
          </button>
        </p>
      )}
      {props.notes.length === 0 && !loading ? (
        <p className="qm-prismel-sub">{t('prismel.no_notes_with_resources')}</p>
      ) : rows.length === 0 ? (
        <p className="qm-prismel-sub">{t(EMPTY[source])}</p>
      ) : (
        <ul className="qm-prismel-sources" data-testid="prismel-sources">
          {rows.map((r, i) => (
            <li key={r.key}>
              {r.group !== undefined && r.group !== rows[i - 1]?.group && <div className="qm-prismel-group">{r.group}</div>}
              <label data-testid="prismel-source" data-key={r.key}>
                <input type="checkbox" checked={checked.has(r.key)} onChange={() => toggle(r.key)} />
                {r.emoji && <span aria-hidden>{r.emoji}</span>}
                <span className="qm-prismel-source-name">{r.label}</span>
                <span className="qm-prismel-sub">{t('prismel.count_items', { count: r.count })}</span>
              </label>
            </li>
          ))}
        </ul>
      )}
      {props.notice && (
        <p className="qm-prismel-error" role="alert" data-testid="prismel-notice">
          {props.notice}
        </p>
      )}
      <div className="qm-modal-actions">
        <button
          type="button"
          className="qm-primary"
          data-testid="prismel-start"
          disabled={chosen.length === 0 || loadState !== 'ready' || props.scanning}
          onClick={() => props.onStart(chosen)}
        >
          <Search size={14} aria-hidden />{' '}
          {props.scanning ? t('prismel.scanning') : loading ? t('common.loading') : t('prismel.start_search')}
        </button>
      </div>
    </div>
  );
}
