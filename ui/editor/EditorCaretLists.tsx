// The lists the editor draws at its caret: the hashtag suggestions and the "[[" note-link
// list, each fixed to the point under the caret.

import type { CSSProperties } from 'react';
import { useTranslation } from '../state/useTranslation';
import { linkTargetLabel, type CaretPoint, type NoteEditor } from './noteEditor';
import { onPage } from './onPage';

/** A list drawn at the caret: fixed to the page point under it (in the flow where there is none). */
function caretListStyle(at: CaretPoint | null): CSSProperties | undefined {
  return at ? { position: 'fixed', left: at.left, top: at.top } : undefined;
}

export function EditorCaretLists({ editor }: { editor: NoteEditor }) {
  const t = useTranslation();
  const suggestion = editor.noteLinkSuggestion();
  const tagList = editor.tagSuggestions();
  return (
    <>
      {tagList &&
        onPage(
          <div className="qm-tag-suggest qm-caret-list" role="listbox" data-testid="tag-suggest" style={caretListStyle(tagList.at)}>
            {tagList.entries.map((entry, i) => (
              <button
                key={`${entry.create}:${entry.tag}`}
                type="button"
                role="option"
                aria-selected={i === tagList.index}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => editor.chooseTag(entry)}
              >
                {entry.create ? t('editor.tag.create_new', { tag: entry.tag }) : `#${entry.tag}`}
              </button>
            ))}
          </div>,
          tagList.at !== null,
        )}
      {suggestion &&
        onPage(
          <div className="qm-notelink-list qm-caret-list" role="listbox" data-testid="notelink-list" style={caretListStyle(suggestion.at)}>
            <div className="qm-notelink-title">{t('notelink.title')}</div>
            {suggestion.entries.length === 0 ? (
              <div>{suggestion.query ? t('notelink.no_match', { query: suggestion.query }) : t('notelink.no_notes')}</div>
            ) : (
              suggestion.entries.map((entry, i) => (
                <button
                  key={entry.id}
                  type="button"
                  role="option"
                  aria-selected={i === suggestion.index}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => editor.chooseNoteLink(entry, t('common.untitled'))}
                >
                  {linkTargetLabel(entry, 38, t('common.untitled'))}
                </button>
              ))
            )}
          </div>,
          suggestion.at !== null,
        )}
    </>
  );
}
