// The note window's side panel: the body's headings, the note's folios, facets and tags,
// and its dates, ids and encryption badge.

import { useEffect, useState } from 'react';
import { ChevronDown, ChevronRight } from 'lucide-react';
import type { FolioRow } from '../client/records';
import { useTranslation } from '../state/useTranslation';
import type { NoteEntry } from '../state/noteEntry';
import { absoluteTime, outlineOf, relativeTimeText } from './noteInfo';
import { useUpdatedClock } from './InfoPanel';

const wallClock = () => Date.now();

export const TOC_FOLLOW_MS = 400;

export interface TocEntry {
  level: number;
  text: string;
  /** The heading's place among the body's h1-h3, in document order. */
  index: number;
}

/** The `h1`-`h3` of a stored body that have text, in document order. */
export const headingsOf = (html: string): TocEntry[] => outlineOf(html, 'h1, h2, h3');

interface FacetDefinition {
  id: string;
  name: string;
}

export interface NoteInfoPanelProps {
  note: NoteEntry;
  notebookId: string;
  encrypted: boolean;
  language: string;
  folios: FolioRow[];
  facets: FacetDefinition[];
  onScrollTop(): void;
  onScrollToHeading(index: number): void;
  onFolio(folioId: string): void;
  onFacet(facetId: string, value: string): void;
  onTag(tag: string): void;
}

function Section(props: { title: string; open: boolean; onToggle?(): void; children: React.ReactNode; testId: string }) {
  const Icon = props.open ? ChevronDown : ChevronRight;
  return (
    <section className="qm-nw-section" data-testid={props.testId}>
      <button type="button" className="qm-nw-section-head" aria-expanded={props.open} onClick={props.onToggle}>
        <Icon size={14} aria-hidden />
        <span>{props.title}</span>
      </button>
      {props.open && <div className="qm-nw-section-body">{props.children}</div>}
    </section>
  );
}

export function NoteInfoPanel(props: NoteInfoPanelProps) {
  const t = useTranslation();
  const [tocOpen, setTocOpen] = useState(true);
  const [foliosOpen, setFoliosOpen] = useState(true);
  const [tagsOpen, setTagsOpen] = useState(true);
  const [toc, setToc] = useState<TocEntry[]>(() => headingsOf(props.note.content));
  const [shownId, setShownId] = useState(props.note.id);
  const now = useUpdatedClock(props.note.updatedAt, wallClock);

  // The list follows the body once its typing rests, at once for another note.
  useEffect(() => {
    if (shownId !== props.note.id) {
      setShownId(props.note.id);
      setToc(headingsOf(props.note.content));
      return;
    }
    const timer = setTimeout(() => setToc(headingsOf(props.note.content)), TOC_FOLLOW_MS);
    return () => clearTimeout(timer);
  }, [props.note.content, props.note.id, shownId]);

  const member = props.folios.filter((f) => props.note.memberFolioIds.includes(f.id));
  const values = props.note.facetValues ?? {};
  const setFacets = props.facets.filter((f) => typeof values[f.id] === 'string' && values[f.id] !== '');

  return (
    <aside className="qm-nw-panel" data-testid="note-info-panel" aria-label={t('info.tab_info')}>
      {toc.length > 0 && (
        <Section title={t('info.tab_toc')} open={tocOpen} onToggle={() => setTocOpen(!tocOpen)} testId="nw-toc">
          <button type="button" className="qm-nw-toc-item" style={{ paddingLeft: 8 }} onClick={props.onScrollTop}>
            {props.note.title || t('info.untitled')}
          </button>
          {toc.map((h) => (
            <button
              type="button"
              key={h.index}
              className="qm-nw-toc-item"
              style={{ paddingLeft: (h.level - 1) * 10 + 8 }}
              onClick={() => props.onScrollToHeading(h.index)}
            >
              {h.text}
            </button>
          ))}
        </Section>
      )}
      <Section title={t('info.tab_folio')} open={foliosOpen} onToggle={() => setFoliosOpen(!foliosOpen)} testId="nw-folios">
        {member.length === 0 ? (
          <p className="qm-nw-empty">{t('info.no_folios')}</p>
        ) : (
          member.map((f) => (
            <button type="button" key={f.id} className="qm-nw-chip" onClick={() => props.onFolio(f.id)}>
              <span className="qm-nw-dot" style={{ background: f.color ?? 'currentColor' }} aria-hidden />
              {f.emoji ? `${f.emoji} ` : ''}
              {f.name}
            </button>
          ))
        )}
      </Section>
      {props.facets.length > 0 && (
        <Section title={t('info.tab_facets')} open testId="nw-facets">
          {setFacets.length === 0 ? (
            <p className="qm-nw-empty">{t('info.no_facets')}</p>
          ) : (
            setFacets.map((f) => (
              <div key={f.id} className="qm-nw-facet">
                <span>{f.name}</span>
                <button type="button" className="qm-nw-chip" onClick={() => props.onFacet(f.id, values[f.id])}>
                  {values[f.id]}
                </button>
              </div>
            ))
          )}
        </Section>
      )}
      <Section title={t('info.tab_tags')} open={tagsOpen} onToggle={() => setTagsOpen(!tagsOpen)} testId="nw-tags">
        {props.note.tags.length === 0 ? (
          <p className="qm-nw-empty">{t('info.no_tags')}</p>
        ) : (
          props.note.tags.map((tag) => (
            <button type="button" key={tag} className="qm-nw-chip" onClick={() => props.onTag(tag)}>
              #{tag}
            </button>
          ))
        )}
      </Section>
      <Section title={t('info.tab_info')} open testId="nw-info">
        <dl className="qm-nw-facts">
          <dt>{t('nw.created_at')}</dt>
          <dd data-testid="nw-created">{props.note.createdAt ? absoluteTime(props.note.createdAt) : '—'}</dd>
          <dt>{t('nw.updated_at')}</dt>
          <dd data-testid="nw-updated" title={props.note.updatedAt ? absoluteTime(props.note.updatedAt) : undefined}>
            {props.note.updatedAt ? relativeTimeText(props.note.updatedAt, now, t) : '—'}
          </dd>
          <dt>{t('nw.book_id')}</dt>
          <dd className="qm-nw-select">{props.notebookId}</dd>
          <dt>{t('nw.note_id')}</dt>
          <dd className="qm-nw-select">{props.note.id}</dd>
        </dl>
        <span className="qm-nw-badge" data-testid="nw-badge">
          {t(props.encrypted ? 'info.encrypted' : 'info.plaintext')}
        </span>
      </Section>
    </aside>
  );
}
