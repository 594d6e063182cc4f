// The editor's find (and replace) bar: the query, the match count, the steps between matches,
// and with the replace field, the replace of one match or of all.

import type { KeyboardEvent as ReactKeyboardEvent } from 'react';
import { ChevronDown, ChevronUp, X } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { NoteEditor } from './noteEditor';

export interface SearchBarState {
  query: string;
  /** The replacement typed so far; null while the bar only finds. */
  replace: string | null;
}

export function EditorSearchBar(props: { editor: NoteEditor; state: SearchBarState; onChange(s: SearchBarState): void; onClose(): void }) {
  const t = useTranslation();
  const { editor, state } = props;
  const { count, current } = editor.searchMatches();
  const keys = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      editor.searchStep(e.shiftKey);
      props.onChange({ ...state });
    } else if (e.key === 'Escape') {
      e.preventDefault();
      props.onClose();
    }
  };
  return (
    <div className="qm-editor-search" data-testid="editor-search">
      <input
        autoFocus
        data-testid="search-query"
        placeholder={t('editor.search.placeholder')}
        value={state.query}
        onChange={(e) => {
          editor.search(e.target.value);
          props.onChange({ ...state, query: e.target.value });
        }}
        onKeyDown={keys}
      />
      <span data-testid="search-count">{count === 0 ? t('editor.search.no_results') : `${current + 1}/${count}`}</span>
      <button
        type="button"
        title={t('editor.search.prev')}
        aria-label={t('editor.search.prev')}
        onClick={() => (editor.searchStep(true), props.onChange({ ...state }))}
      >
        <ChevronUp size={14} aria-hidden />
      </button>
      <button
        type="button"
        title={t('editor.search.next')}
        aria-label={t('editor.search.next')}
        onClick={() => (editor.searchStep(), props.onChange({ ...state }))}
      >
        <ChevronDown size={14} aria-hidden />
      </button>
      {state.replace !== null && (
        <>
          <input
            data-testid="search-replace"
            placeholder={t('editor.search.replace_ph')}
            value={state.replace}
            onChange={(e) => props.onChange({ ...state, replace: e.target.value })}
            onKeyDown={keys}
          />
          <button type="button" onClick={() => (editor.replaceCurrent(state.replace ?? ''), props.onChange({ ...state }))}>
            {t('editor.search.replace')}
          </button>
          <button type="button" onClick={() => (editor.replaceAll(state.replace ?? ''), props.onChange({ ...state }))}>
            {t('editor.search.replace_all')}
          </button>
        </>
      )}
      <button type="button" title={t('editor.search.close')} aria-label={t('editor.search.close')} onClick={props.onClose}>
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}
