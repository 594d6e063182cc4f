// The sidebar's tag and facet sections: each folds open by its chevron, its title opens its
// manager, and a click on a tag or a facet value filters the list by it.

import { useState, type ReactNode } from 'react';
import { ChevronDown, ChevronRight } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { toggled } from './SidebarDialogs';
import type { FacetDefinition, TagItem } from './tags';

function Section(props: { title: string; testId: string; open: boolean; onToggle(): void; onTitle(): void; children: ReactNode }) {
  return (
    <section className="qm-sb-section" data-testid={props.testId}>
      <div className="qm-nb-header">
        <button
          type="button"
          className="qm-nb-toggle qm-sb-chevron"
          aria-expanded={props.open}
          aria-label={props.title}
          onClick={props.onToggle}
        >
          {props.open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        </button>
        <button type="button" className="qm-nb-toggle" data-testid={`${props.testId}-open`} onClick={props.onTitle}>
          {props.title}
        </button>
      </div>
      {props.open && props.children}
    </section>
  );
}

export function TagsSection(props: { tags: TagItem[]; selected: string | null; onSelect(tag: string): void; onManage(): void }) {
  const t = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <Section title={t('sidebar.tags')} testId="tags-section" open={open} onToggle={() => setOpen(!open)} onTitle={props.onManage}>
      <ul className="qm-sb-list">
        {props.tags.length === 0 && <li className="qm-hint">{t('sidebar.no_tags')}</li>}
        {props.tags.map((tag) => (
          <li
            key={tag.id}
            role="option"
            aria-selected={props.selected === tag.name}
            data-testid="tag-item"
            className={props.selected === tag.name ? 'is-selected' : undefined}
            onClick={() => props.onSelect(tag.name)}
          >
            <span aria-hidden>#</span>
            <span className="qm-folio-name">{tag.name}</span>
            <span className="qm-count">{tag.noteCount}</span>
          </li>
        ))}
      </ul>
    </Section>
  );
}

/** Hidden while `shown` is false; what is open and folded stays for when it shows again. */
export function FacetsSection(props: {
  shown: boolean;
  definitions: FacetDefinition[];
  selected: { facetId: string; value: string } | null;
  onSelect(facetId: string, value: string): void;
  onManage(): void;
}) {
  const t = useTranslation();
  const [open, setOpen] = useState(false);
  const [folded, setFolded] = useState<Set<string>>(new Set());
  if (!props.shown) return null;
  return (
    <Section title={t('sidebar.facets')} testId="facets-section" open={open} onToggle={() => setOpen(!open)} onTitle={props.onManage}>
      <ul className="qm-sb-list">
        {props.definitions.length === 0 && <li className="qm-hint">{t('sidebar.no_facets')}</li>}
        {props.definitions.map((d) => (
          <li key={d.id} role="none">
            <button
              type="button"
              className="qm-facet-head"
              aria-expanded={!folded.has(d.id)}
              onClick={() => setFolded(toggled(folded, d.id))}
            >
              {d.name}
            </button>
            {!folded.has(d.id) && (
              <ul>
                {d.options.map((o) => {
                  const on = props.selected?.facetId === d.id && props.selected.value === o;
                  return (
                    <li
                      key={o}
                      role="option"
                      aria-selected={on}
                      className={on ? 'is-selected' : undefined}
                      data-testid="facet-option"
                      onClick={() => props.onSelect(d.id, o)}
                    >
                      <span className="qm-dot" aria-hidden /> {o}
                    </li>
                  );
                })}
              </ul>
            )}
          </li>
        ))}
      </ul>
    </Section>
  );
}
