// The note list's own search: the field under its header, opened by its button, by the search
// shortcut or by the window's request, and emptied when the list shows another scope.

import { useEffect, useRef, useState } from 'react';
import { Layers, X } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { ICON } from './noteListMenus';

export function useNoteListSearch(resetKey: string, requestSearchOpen: number | undefined) {
  const [query, setQuery] = useState('');
  const [searchOpen, setSearchOpen] = useState(false);
  const searchRef = useRef<HTMLInputElement | null>(null);

  useEffect(() => {
    setQuery('');
    setSearchOpen(false);
  }, [resetKey]);

  useEffect(() => {
    if (requestSearchOpen) setSearchOpen(true);
  }, [requestSearchOpen]);
  useEffect(() => {
    if (!searchOpen) return;
    const timer = setTimeout(() => searchRef.current?.focus(), 50);
    return () => clearTimeout(timer);
  }, [searchOpen, requestSearchOpen]);

  return { query, setQuery, searchOpen, setSearchOpen, searchRef, isSearching: query.trim() !== '' };
}

export type NoteListSearchState = ReturnType<typeof useNoteListSearch>;

export function NoteListSearchBar({
  search,
  onQueryChange,
  onOpenPrismelSearch,
}: {
  search: NoteListSearchState;
  onQueryChange?(text: string): void;
  onOpenPrismelSearch?(): void;
}) {
  const t = useTranslation();
  if (!search.searchOpen) return null;
  const change = (text: string) => {
    search.setQuery(text);
    onQueryChange?.(text);
  };
  return (
    <div className="qm-note-search">
      <input
        ref={search.searchRef}
        data-testid="note-search-input"
        placeholder={t('sidebar.search')}
        value={search.query}
        onChange={(e) => change(e.target.value)}
      />
      <button
        type="button"
        aria-label={t('common.close')}
        title={t('common.close')}
        onClick={() => {
          change('');
          search.setSearchOpen(false);
        }}
      >
        <X size={ICON} aria-hidden />
      </button>
      {onOpenPrismelSearch && (
        <button type="button" data-testid="prismel-open" onClick={() => onOpenPrismelSearch()}>
          <Layers size={ICON} aria-hidden /> {t('notelist.prismel_search')}
        </button>
      )}
    </div>
  );
}
