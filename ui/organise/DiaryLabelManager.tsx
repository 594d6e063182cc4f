// The labels of a diary notebook in the diary view's side column: each renamed, recoloured or
// deleted (after a yes in its row), and a new one added.

import { useState } from 'react';
import { Trash2 } from 'lucide-react';
import { useTranslation } from '../state/useTranslation';
import type { AppStore } from '../state/store';
import { LABEL_COLORS } from './diaryModel';
import type { DiaryLabel } from './DiaryParts';

export function DiaryLabelManager(props: { store: AppStore; notebookId: string; labels: readonly DiaryLabel[]; disabled: boolean }) {
  const t = useTranslation();
  const [name, setName] = useState('');
  const [color, setColor] = useState('');
  const [editing, setEditing] = useState<{ id: string; name: string; color: string } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const s = () => props.store.getState();
  const palette = (value: string, onChange: (v: string) => void, testId: string) => (
    <select data-testid={testId} aria-label={t('diary.default_color')} value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{t('diary.default_color')}</option>
      {LABEL_COLORS.map((c) => (
        <option key={c} value={c} style={{ color: c }}>
          ● {c}
        </option>
      ))}
    </select>
  );
  return (
    <section className="qm-diary-section" data-testid="diary-labels">
      <h3>{t('diary.label_manage')}</h3>
      <ul className="qm-diary-labels">
        {props.labels.map((l) =>
          editing?.id === l.id ? (
            <li key={l.id}>
              <input
                aria-label={t('diary.label_section')}
                value={editing.name}
                onChange={(e) => setEditing({ ...editing, name: e.target.value })}
              />
              {palette(editing.color, (c) => setEditing({ ...editing, color: c }), 'label-edit-color')}
              <button
                type="button"
                onClick={() => (
                  editing.name.trim() && void s().renameDiaryLabel(props.notebookId, l.id, editing.name, editing.color || null),
                  setEditing(null)
                )}
              >
                {t('common.save')}
              </button>
            </li>
          ) : deleting === l.id ? (
            <li key={l.id} data-testid="label-delete-confirm">
              {t('diary.label_delete_confirm', { name: l.name })}
              <button type="button" onClick={() => (void s().deleteDiaryLabel(props.notebookId, l.id), setDeleting(null))}>
                {t('compact.delete')}
              </button>
              <button type="button" onClick={() => setDeleting(null)}>
                {t('common.cancel')}
              </button>
            </li>
          ) : (
            <li key={l.id} data-testid="diary-label" data-label-id={l.id}>
              <span className="qm-dot" style={{ background: l.color || '#6366f1' }} />
              <span className="qm-grow">{l.name}</span>
              {!props.disabled && (
                <>
                  <button
                    type="button"
                    aria-label={t('diary.edit')}
                    title={t('diary.edit')}
                    onClick={() => setEditing({ id: l.id, name: l.name, color: l.color ?? '' })}
                  >
                    ✎
                  </button>
                  <button type="button" aria-label={t('compact.delete')} title={t('compact.delete')} onClick={() => setDeleting(l.id)}>
                    <Trash2 size={12} aria-hidden />
                  </button>
                </>
              )}
            </li>
          ),
        )}
      </ul>
      {!props.disabled && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (name.trim() === '') return;
            void s().createDiaryLabel(name, color || null);
            setName('');
            setColor('');
          }}
        >
          <input
            data-testid="label-new-name"
            aria-label={t('diary.new_label_ph')}
            placeholder={t('diary.new_label_ph')}
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          {palette(color, setColor, 'label-new-color')}
          <button type="submit" data-testid="label-create">
            {t('diary.add_label')}
          </button>
        </form>
      )}
    </section>
  );
}
