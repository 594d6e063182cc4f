// The sidebar's tag and facet managers: sorting, filtering, renaming in place and deleting
// with a second press, and a facet's options.

import { useRef, useState } from 'react';
import { ChevronDown, ChevronRight, Pencil, Plus, Trash2, X } from 'lucide-react';
import { useAppStore } from '../state/store';
import { Modal } from '../controls/Modal';
import { useTranslation } from '../state/useTranslation';
import type { Notebook } from '../vault/registry';
import { newShortId } from '../storage/folioStorage';
import { matchesFilter, sortFacets, sortTags, type FacetDefinition, type SortDir, type TagItem } from './tags';

function SortMenu(props: {
  prefix: 'tags' | 'facets';
  keys: readonly [string, string][];
  sortKey: string;
  dir: SortDir;
  setKey(k: string): void;
  setDir(d: SortDir): void;
}) {
  const t = useTranslation();
  return (
    <div className="qm-sort" role="group">
      {props.keys.map(([k, label]) => (
        <button
          key={k}
          type="button"
          aria-pressed={props.sortKey === k}
          data-testid={`${props.prefix}-sort-${k}`}
          onClick={() => props.setKey(k)}
        >
          {t(label)}
        </button>
      ))}
      {(['asc', 'desc'] as const).map((d) => (
        <button
          key={d}
          type="button"
          aria-pressed={props.dir === d}
          data-testid={`${props.prefix}-sort-${d}`}
          onClick={() => props.setDir(d)}
        >
          {t(`${props.prefix}.sort_${d}`)}
        </button>
      ))}
    </div>
  );
}

function InlineRename(props: { value: string; onApply(v: string): void; onCancel(): void; testId: string }) {
  const [v, setV] = useState(props.value);
  const done = useRef(false);
  const apply = () => {
    if (done.current) return;
    done.current = true;
    const n = v.trim();
    if (n !== '' && n !== props.value) props.onApply(n);
    else props.onCancel();
  };
  return (
    <input
      autoFocus
      data-testid={props.testId}
      aria-label={props.value}
      value={v}
      onChange={(e) => setV(e.target.value)}
      onBlur={apply}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          apply();
        }
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          done.current = true;
          props.onCancel();
        }
      }}
    />
  );
}

export function TagManager(props: { tags: TagItem[]; onSelect(tag: string): void; onClose(): void }) {
  const t = useTranslation();
  const s = useAppStore((x) => x);
  const [filter, setFilter] = useState('');
  const [renaming, setRenaming] = useState<string | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const rows = sortTags(props.tags, s.tagSortKey, s.tagSortDir).filter((x) => matchesFilter(x.name, filter));
  return (
    <Modal label={t('tags.manager_title')} testId="tag-manager" onClose={props.onClose}>
      <ManagerHead title={t('tags.manager_title')} testId="tag-manager-close" onClose={props.onClose} />
      <SortMenu
        prefix="tags"
        keys={[
          ['name', 'tags.sort_by_name'],
          ['count', 'tags.sort_by_count'],
        ]}
        sortKey={s.tagSortKey}
        dir={s.tagSortDir}
        setKey={(k) => s.setTagSortKey(k as 'name')}
        setDir={s.setTagSortDir}
      />
      <input
        data-testid="tag-filter"
        aria-label={t('tags.search_placeholder')}
        placeholder={t('tags.search_placeholder')}
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      {rows.length === 0 && <p>{t('tags.no_tags')}</p>}
      <ul className="qm-manager-list">
        {rows.map((tag) => (
          <li key={tag.id} data-testid="tag-manager-row" data-tag={tag.name}>
            <span aria-hidden>#</span>
            {renaming === tag.name ? (
              <InlineRename
                testId="tag-rename-input"
                value={tag.name}
                onCancel={() => setRenaming(null)}
                onApply={(v) => (setRenaming(null), void s.renameTagAcrossAllNotes(tag.name, v))}
              />
            ) : (
              <button type="button" className="qm-manager-name" onClick={() => (props.onSelect(tag.name), props.onClose())}>
                {tag.name}
              </button>
            )}
            <span className="qm-count">{tag.noteCount}</span>
            <button
              type="button"
              data-testid="tag-rename"
              aria-label={`${t('sidebar.rename')} ${tag.name}`}
              title={t('sidebar.rename')}
              onClick={() => setRenaming(tag.name)}
            >
              <Pencil size={12} aria-hidden />
            </button>
            <button
              type="button"
              data-testid="tag-delete"
              className={armed === tag.name ? 'qm-danger' : undefined}
              aria-label={t(armed === tag.name ? 'tags.delete_confirm' : 'tags.delete_label')}
              title={t(armed === tag.name ? 'tags.delete_confirm' : 'tags.delete_label')}
              onClick={() => (armed === tag.name ? (setArmed(null), void s.deleteTagFromAllNotes(tag.name)) : setArmed(tag.name))}
            >
              <Trash2 size={12} aria-hidden />
            </button>
          </li>
        ))}
      </ul>
    </Modal>
  );
}

export function FacetManager(props: { notebook: Notebook; onSelect(facetId: string, value: string): void; onClose(): void }) {
  const t = useTranslation();
  const s = useAppStore((x) => x);
  const defs = (((s.notebooks as Notebook[]).find((n) => n.id === props.notebook.id)?.facetDefinitions ?? []) as FacetDefinition[]).filter(
    (d) => d && typeof d.id === 'string',
  );
  const [filter, setFilter] = useState('');
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [renaming, setRenaming] = useState<string | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [newName, setNewName] = useState('');
  const [option, setOption] = useState<Record<string, string>>({});
  const upsert = (d: FacetDefinition) => void s.upsertFacetDefinition(props.notebook.id, d);
  const rows = sortFacets(defs, s.facetSortKey, s.facetSortDir).filter((d) => matchesFilter(d.name, filter));
  const addOption = (d: FacetDefinition) => {
    const v = (option[d.id] ?? '').trim();
    if (v === '' || d.options.includes(v)) return;
    upsert({ ...d, options: [...d.options, v] });
    setOption({ ...option, [d.id]: '' });
  };
  const create = () => {
    const n = newName.trim();
    if (n === '') return setAdding(false);
    const d = { id: newShortId(), name: n, options: [] };
    upsert(d);
    setOpen(new Set([...open, d.id]));
    setNewName('');
    setAdding(false);
  };
  return (
    <Modal label={t('facets.title')} testId="facet-manager" onClose={props.onClose}>
      <ManagerHead title={t('facets.title')} testId="facet-manager-close" onClose={props.onClose} />
      <p className="qm-hint">{props.notebook.name}</p>
      <SortMenu
        prefix="facets"
        keys={[
          ['name', 'facets.sort_by_name'],
          ['options', 'facets.sort_by_options'],
        ]}
        sortKey={s.facetSortKey}
        dir={s.facetSortDir}
        setKey={(k) => s.setFacetSortKey(k as 'name')}
        setDir={s.setFacetSortDir}
      />
      <input
        aria-label={t('facets.search_placeholder')}
        placeholder={t('facets.search_placeholder')}
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      <ul className="qm-manager-list">
        {rows.map((d) => (
          <li key={d.id} data-testid="facet-manager-row">
            <div className="qm-manager-head">
              <button type="button" aria-expanded={open.has(d.id)} aria-label={d.name} onClick={() => setOpen(toggled(open, d.id))}>
                {open.has(d.id) ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
              </button>
              {renaming === d.id ? (
                <InlineRename
                  testId="facet-rename-input"
                  value={d.name}
                  onCancel={() => setRenaming(null)}
                  onApply={(v) => (setRenaming(null), upsert({ ...d, name: v }))}
                />
              ) : (
                <span className="qm-manager-name">{d.name}</span>
              )}
              <span className="qm-count">{d.options.length}</span>
              <button
                type="button"
                aria-label={`${t('sidebar.rename')} ${d.name}`}
                title={t('sidebar.rename')}
                onClick={() => setRenaming(d.id)}
              >
                <Pencil size={12} aria-hidden />
              </button>
              <button
                type="button"
                className={armed === d.id ? 'qm-danger' : undefined}
                aria-label={t(armed === d.id ? 'facets.delete_confirm' : 'facets.delete_label')}
                title={t(armed === d.id ? 'facets.delete_confirm' : 'facets.delete_label')}
                onClick={() => (armed === d.id ? (setArmed(null), void s.deleteFacetDefinition(props.notebook.id, d.id)) : setArmed(d.id))}
              >
                <Trash2 size={12} aria-hidden />
              </button>
            </div>
            {open.has(d.id) && (
              <ul className="qm-manager-options">
                {d.options.map((o) => (
                  <li key={o}>
                    <button type="button" className="qm-manager-name" onClick={() => (props.onSelect(d.id, o), props.onClose())}>
                      {o}
                    </button>
                    <button
                      type="button"
                      aria-label={`${t('common.delete')} ${o}`}
                      onClick={() => upsert({ ...d, options: d.options.filter((x) => x !== o) })}
                    >
                      <X size={12} aria-hidden />
                    </button>
                  </li>
                ))}
                <li>
                  <input
                    aria-label={t('facets.option_placeholder')}
                    placeholder={t('facets.option_placeholder')}
                    value={option[d.id] ?? ''}
                    onChange={(e) => setOption({ ...option, [d.id]: e.target.value })}
                    onKeyDown={(e) => e.key === 'Enter' && addOption(d)}
                  />
                  <button type="button" aria-label={t('facets.option_placeholder')} onClick={() => addOption(d)}>
                    <Plus size={12} aria-hidden />
                  </button>
                </li>
              </ul>
            )}
          </li>
        ))}
      </ul>
      {adding ? (
        <input
          autoFocus
          aria-label={t('facets.name_placeholder')}
          placeholder={t('facets.name_placeholder')}
          value={newName}
          onChange={(e) => setNewName(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && create()}
          onBlur={() => newName.trim() === '' && setAdding(false)}
        />
      ) : (
        <button type="button" onClick={() => setAdding(true)}>
          <Plus size={12} aria-hidden /> {t('facets.add_button')}
        </button>
      )}
    </Modal>
  );
}

export const toggled = (set: Set<string>, id: string) => {
  const next = new Set(set);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
};

/** A manager's heading with its close button, which Escape and a press outside also stand for. */
function ManagerHead(props: { title: string; testId: string; onClose(): void }) {
  const t = useTranslation();
  return (
    <div className="qm-modal-head">
      <h2>{props.title}</h2>
      <button
        type="button"
        className="qm-icon-button"
        aria-label={t('common.close')}
        title={t('common.close')}
        data-testid={props.testId}
        onClick={props.onClose}
      >
        <X size={16} aria-hidden />
      </button>
    </div>
  );
}
