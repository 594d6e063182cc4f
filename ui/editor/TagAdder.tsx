// The toolbar's tag field: the notebook's tags that match what is typed, those on the note
// already marked; a choice (or Return on a new name) puts the tag at the caret.

import { useState } from 'react';
import { Check } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import { tagAdderEntries, typedTagName } from './hashtags';
import type { NoteEditor } from './noteEditor';

export function TagAdder(props: { editor: NoteEditor; counts: ReadonlyMap<string, number>; onNote: readonly string[] }) {
  const t = useTranslation();
  const [text, setText] = useState('');
  const [open, setOpen] = useState(false);
  const entries = tagAdderEntries(text, props.counts);
  const add = (name: string) => {
    props.editor.addTagAtCaret(name);
    setText('');
    setOpen(false);
  };
  return (
    <div className="qm-tag-adder" data-testid="tag-adder">
      <input
        placeholder={t('editor.tag.search_ph')}
        value={text}
        onFocus={() => setOpen(true)}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && text.trim() !== '') {
            e.preventDefault();
            add(typedTagName(text));
          } else if (e.key === 'Escape') setOpen(false);
        }}
      />
      {open && (
        <div role="listbox">
          {entries.length === 0 && text.trim() !== '' ? (
            <div>{`${t('editor.tag.enter_hint_pre')}${text.trim()}${t('editor.tag.enter_hint_post')}`}</div>
          ) : (
            entries.map((tag) => {
              const has = props.onNote.includes(tag);
              return (
                <button
                  key={tag}
                  type="button"
                  role="option"
                  aria-checked={has}
                  disabled={has}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => add(tag)}
                >
                  {has && <Check size={12} aria-hidden />}#{tag}
                </button>
              );
            })
          )}
        </div>
      )}
    </div>
  );
}
