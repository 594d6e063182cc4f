// One layer of a layered image search: its type, the first layer's keyword with suggestions,
// the candidates to check (with a filter when there are many), the sort and the lead rule.

import { useState } from 'react';
import { CheckCheck, GripVertical, Square, Trash2 } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import {
  isChecked,
  keywordSuggestions,
  toggleCandidate,
  type Candidate,
  type PrismelLayer,
  type PrismelLayerType,
  type PrismelSort,
  type TreeNode,
} from '../storage/prismelEngine';

const TYPES: {
  id: PrismelLayerType;
  key: 'prismel.type_folder' | 'prismel.type_image' | 'prismel.type_all_files' | 'prismel.type_folder_and_file';
}[] = [
  { id: 'folder', key: 'prismel.type_folder' },
  { id: 'image', key: 'prismel.type_image' },
  { id: 'file', key: 'prismel.type_all_files' },
  { id: 'all', key: 'prismel.type_folder_and_file' },
];
/** Above this many candidates a layer gets a filter field. */
const FILTER_ABOVE = 10;

export function PrismelLayerPanel(props: {
  index: number;
  layer: PrismelLayer;
  candidates: Candidate[];
  tree: TreeNode[];
  lead: boolean;
  onLead(on: boolean): void;
  onChange(layer: PrismelLayer, resets: boolean): void;
  onType(type: PrismelLayerType): void;
  onDelete?(): void;
  onReorder(): void;
}) {
  const t = useTranslation();
  const { layer, candidates, index } = props;
  const [filter, setFilter] = useState('');
  const [suggest, setSuggest] = useState(false);
  const first = index === 0;
  const shown = filter.trim() === '' ? candidates : candidates.filter((c) => c.name.toLowerCase().includes(filter.trim().toLowerCase()));
  const suggestions = first && suggest ? keywordSuggestions(props.tree, layer.keyword ?? '') : [];
  const choose = (next: PrismelLayer) => props.onChange(next, true);
  const sorts: { id: PrismelSort; key: 'prismel.sort_normal' | 'prismel.sort_random' | 'prismel.sort_custom' }[] = [
    { id: 'asc', key: 'prismel.sort_normal' },
    { id: 'random', key: 'prismel.sort_random' },
    ...(first ? [] : [{ id: 'custom' as const, key: 'prismel.sort_custom' as const }]),
  ];
  return (
    <section className="qm-prismel-layer" data-testid={`prismel-layer-${index + 1}`}>
      <header>
        <strong>Layer {index + 1}</strong>
        {first ? (
          <span className="qm-prismel-sub">{t('prismel.root_folder')}</span>
        ) : (
          <select
            aria-label={t('prismel.type_folder')}
            data-testid="prismel-layer-type"
            value={layer.type}
            onChange={(e) => props.onType(e.target.value as PrismelLayerType)}
          >
            {TYPES.map((ty) => (
              <option key={ty.id} value={ty.id}>
                {t(ty.key)}
              </option>
            ))}
          </select>
        )}
        <span className="qm-prismel-gap" />
        {props.onDelete && (
          <button
            type="button"
            className="qm-icon-button"
            aria-label={t('prismel.delete_layer')}
            title={t('prismel.delete_layer')}
            onClick={props.onDelete}
          >
            <Trash2 size={14} aria-hidden />
          </button>
        )}
      </header>
      {first && (
        <div className="qm-prismel-keyword">
          <input
            data-testid="prismel-keyword"
            aria-label={t('prismel.search_note_placeholder')}
            placeholder={t('prismel.search_note_placeholder')}
            value={layer.keyword ?? ''}
            onFocus={() => setSuggest(true)}
            onBlur={() => setTimeout(() => setSuggest(false), 150)}
            onChange={(e) => choose({ ...layer, keyword: e.target.value, selectAll: true, selected: [] })}
          />
          {suggestions.length > 0 && (
            <ul className="qm-prismel-suggest" role="listbox">
              {suggestions.map((s) => (
                <li
                  key={s}
                  role="option"
                  aria-selected={false}
                  onMouseDown={() => choose({ ...layer, keyword: s, selectAll: true, selected: [] })}
                >
                  {s}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      <div className="qm-prismel-row">
        <button type="button" onClick={() => choose({ ...layer, selectAll: true, selected: [] })}>
          <CheckCheck size={14} aria-hidden /> {t('prismel.select_all')}
        </button>
        <button type="button" onClick={() => choose({ ...layer, selectAll: false, selected: [] })}>
          <Square size={14} aria-hidden /> {t('prismel.deselect_all')}
        </button>
        <span className="qm-prismel-sub" data-testid="prismel-candidate-count">
          {shown.length === candidates.length
            ? t('prismel.count_items', { count: candidates.length })
            : t('prismel.filtered_count', { filtered: shown.length, total: candidates.length })}
        </span>
      </div>
      {candidates.length > FILTER_ABOVE && (
        <input
          className="qm-prismel-filter"
          aria-label={t('prismel.filter_placeholder')}
          placeholder={t('prismel.filter_placeholder')}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      )}
      {candidates.length === 0 ? (
        <p className="qm-prismel-sub">{first ? t('prismel.no_folders_found') : t('prismel.no_candidates')}</p>
      ) : (
        <ul className="qm-prismel-candidates">
          {shown.map((c) => (
            <li key={c.key}>
              <label data-testid="prismel-candidate" data-name={c.name}>
                <input
                  type="checkbox"
                  checked={!takesNone(layer) && isChecked(layer, c)}
                  onChange={() =>
                    choose(toggleCandidate(takesNone(layer) ? { ...layer, selectAll: false, selected: [] } : layer, candidates, c))
                  }
                />
                <span>{c.name}</span>
                {c.paths.length > 1 && <span className="qm-prismel-times">×{c.paths.length}</span>}
              </label>
            </li>
          ))}
        </ul>
      )}
      <div className="qm-prismel-row">
        <label>
          {t('prismel.sort_order')}{' '}
          <select value={layer.sort} onChange={(e) => props.onChange({ ...layer, sort: e.target.value as PrismelSort }, false)}>
            {sorts.map((s) => (
              <option key={s.id} value={s.id}>
                {t(s.key)}
              </option>
            ))}
          </select>
        </label>
        {!first && (
          <button type="button" onClick={props.onReorder}>
            <GripVertical size={14} aria-hidden /> {t('prismel.edit_order')}
          </button>
        )}
        {(layer.type === 'folder' || layer.type === 'all') && (
          <label title={t('prismel.require_lead_hint')}>
            <input type="checkbox" checked={props.lead} onChange={(e) => props.onLead(e.target.checked)} /> {t('prismel.require_lead')}
          </label>
        )}
      </div>
    </section>
  );
}

/** The check boxes show nothing checked after "deselect all": an explicit empty choice. */
const takesNone = (layer: PrismelLayer) => !layer.selectAll && layer.selected.length === 0;
