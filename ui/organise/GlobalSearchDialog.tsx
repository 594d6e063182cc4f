// Searches every plain or unlocked notebook from the sidebar: results ranked title, tag,
// body, moved through with the arrow keys, opened with Enter or a click.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { FileText, Lock } from 'lucide-react';
import { getWindowStore } from '../state/store';
import './noteList.css';
import { useTranslation } from '../state/useTranslation';
import { Modal } from '../controls/Modal';
import type { NoteEntry } from '../state/noteEntry';
import { noteDisplayTitle } from '../storage/order';
import { escapePattern, searchServices, type SearchResult } from '../storage/search';

export const SEARCH_DEBOUNCE_MS = 300;

/** Every case-insensitive occurrence of the query marked. */
export function markAll(text: string, query: string): ReactNode {
  const q = query.trim();
  if (q === '') return text;
  const parts = text.split(new RegExp(`(${escapePattern(q)})`, 'gi'));
  return parts.map((p, i) => (i % 2 === 1 ? <mark key={i}>{p}</mark> : p));
}

const BADGE = { title: 'search.match_title', tag: 'search.match_tag', content: 'search.match_content' } as const;

export interface GlobalSearchDialogProps {
  onClose(): void;
  /** Shows the chosen note, switching to its notebook beforehand if another one is shown. */
  onOpenNote(note: NoteEntry): void;
  onOpenPrismelSearch?(): void;
}

export function GlobalSearchDialog({ onClose, onOpenNote, onOpenPrismelSearch }: GlobalSearchDialogProps) {
  const t = useTranslation();
  const store = getWindowStore();
  const search = searchServices(store);
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<SearchResult[]>([]);
  const [highlight, setHighlight] = useState(0);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const queryRef = useRef('');
  const runSeq = useRef(0);
  const shownQuery = useRef<string | null>(null);

  // A new query starts at the first result; a rerun of the query already shown (the one after
  // the index rebuild, or a debounced run landing after it) keeps the place.
  const run = (q: string, keepPlace = false) => {
    const seq = ++runSeq.current;
    if (q.trim() === '') return setResults([]);
    search.searchNotes(q.trim()).then(
      (r) => {
        if (seq !== runSeq.current) return;
        const keep = keepPlace || shownQuery.current === q.trim();
        shownQuery.current = q.trim();
        setResults(r);
        setHighlight((h) => (keep ? Math.min(h, Math.max(0, r.length - 1)) : 0));
      },
      (err: unknown) => {
        console.error('[search] failed:', err);
        if (seq === runSeq.current) setResults([]);
      },
    );
  };

  useEffect(() => {
    inputRef.current?.focus();
    void search.beginSearchSession().then(() => run(queryRef.current, true));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    queryRef.current = query;
    if (query.trim() === '') {
      runSeq.current++;
      shownQuery.current = null;
      setResults([]);
      return;
    }
    const timer = setTimeout(() => run(query), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query]);

  const open = (r: SearchResult | undefined) => {
    if (!r) return;
    onOpenNote(r.note);
    onClose();
  };

  return (
    <Modal panelClass="qm-global-search" label={t('search.placeholder')} testId="global-search" onClose={onClose}>
      <input
        ref={inputRef}
        data-testid="global-search-input"
        placeholder={t('search.placeholder')}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') {
            e.preventDefault();
            setHighlight((h) => Math.min(h + 1, Math.max(0, results.length - 1)));
          } else if (e.key === 'ArrowUp') {
            e.preventDefault();
            setHighlight((h) => Math.max(0, h - 1));
          } else if (e.key === 'Enter') open(results[highlight]);
          else if (e.key === 'Escape') onClose();
        }}
      />
      {query.trim() === '' ? (
        <p className="qm-hint">{t('search.enter_keyword')}</p>
      ) : results.length === 0 ? (
        <p className="qm-hint">{t('search.no_results_for_query', { query: query.trim() })}</p>
      ) : (
        <>
          <div className="qm-hint">{t('resource.files_count', { n: results.length })}</div>
          <ul className="qm-search-results">
            {results.map((r, i) => (
              <li
                key={`${r.note.notebookId}:${r.note.id}`}
                data-testid="global-search-result"
                className={i === highlight ? 'is-on' : ''}
                onClick={() => open(r)}
              >
                <span aria-hidden>{r.note.isEncrypted ? <Lock size={14} /> : <FileText size={14} />}</span>
                <span className="qm-result-title">
                  {markAll(r.note.title || r.note.preview ? noteDisplayTitle(r.note, 38) : t('notelist.untitled'), query)}
                </span>
                <span className="qm-badge">{t(BADGE[r.matchType])}</span>
                {r.snippet && <div className="qm-snippet">{markAll(r.snippet, query)}</div>}
                <span className="qm-result-notebook">{r.notebookName}</span>
                <span className="qm-result-date">{r.note.updatedAt.slice(0, 10)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      <footer className="qm-hint">
        {t('search.key_move')} {t('search.key_open')} {t('search.key_close')}
        {onOpenPrismelSearch && (
          <button
            type="button"
            onClick={() => {
              onClose();
              onOpenPrismelSearch();
            }}
          >
            PrismelSearch
          </button>
        )}
      </footer>
    </Modal>
  );
}
