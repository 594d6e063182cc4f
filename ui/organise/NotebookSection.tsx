// The sidebar's notebooks: the section header with its "+" and the inline form that makes a
// notebook (name, icon, colour, theme), and the rows of the vault's notebooks in their
// stored order. Choosing a row, or making a notebook, selects it.

import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { ChevronDown, ChevronRight, Plus } from 'lucide-react';
import { useAppStore } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import { DEFAULT_COVER_COLOR, DEFAULT_NOTEBOOK_EMOJI, type Notebook } from '../vault/registry';
import { NotebookRow, plainBesideEncrypted, type NotebookRowExtras } from './NotebookRow';
import './notebookSection.css';

/** The icons a new notebook can take, in the order they are offered. */
export const NOTEBOOK_EMOJI = [
  DEFAULT_NOTEBOOK_EMOJI,
  '📔',
  '📒',
  '📕',
  '📗',
  '📘',
  '📙',
  '🗒️',
  '📝',
  '💡',
  '🎯',
  '🔬',
  '💼',
  '🏠',
  '✈️',
  '🎨',
  '🎵',
  '💪',
  '🌿',
  '⭐',
] as const;
/** The cover colours offered, each with the catalogue key of its name. */
export const NOTEBOOK_COLORS: readonly (readonly [string, string])[] = [
  [DEFAULT_COVER_COLOR, 'diary.default_color'],
  ['#F59E0B', 'sidebar.color_yellow'],
  ['#F97316', 'sidebar.color_orange'],
  ['#EF4444', 'sidebar.color_red'],
  ['#EC4899', 'sidebar.color_pink'],
  ['#8B5CF6', 'sidebar.color_purple'],
  ['#3B82F6', 'sidebar.color_blue'],
  ['#06B6D4', 'sidebar.color_cyan'],
  ['#22C55E', 'sidebar.color_green'],
];

export type NotebookTheme = 'default' | 'diary';

export interface NewNotebookFields {
  name: string;
  emoji: string;
  coverColor: string;
  theme: NotebookTheme;
}

const blankForm = (): NewNotebookFields => ({ name: '', emoji: NOTEBOOK_EMOJI[0], coverColor: DEFAULT_COVER_COLOR, theme: 'default' });

export function NotebookCreateForm(props: { onCreate(fields: NewNotebookFields): void; onCancel(): void }) {
  const t = useTranslation();
  const [form, setForm] = useState(blankForm);
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);
  const name = form.name.trim();
  const submit = () => {
    if (name === '') return;
    props.onCreate({ ...form, name });
    setForm(blankForm());
  };
  const keys = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      props.onCancel();
    } else if (e.key === 'Enter' && (e.target as HTMLElement).tagName === 'INPUT') {
      e.preventDefault();
      submit();
    }
  };
  const theme = (value: NotebookTheme, icon: string, key: string) => (
    <button
      type="button"
      role="radio"
      aria-checked={form.theme === value}
      data-testid={`notebook-create-theme-${value}`}
      className="qm-nb-choice"
      onClick={() => setForm({ ...form, theme: value })}
    >
      <span aria-hidden>{icon}</span> {t(key)}
    </button>
  );
  return (
    <form
      className="qm-nb-create"
      data-testid="notebook-create-form"
      aria-label={t('sidebar.create_notebook')}
      onKeyDown={keys}
      onSubmit={(e) => (e.preventDefault(), submit())}
    >
      <div className="qm-nb-create-name">
        <span className="qm-nb-create-chosen" aria-hidden style={{ borderColor: form.coverColor }}>
          {form.emoji}
        </span>
        <input
          ref={nameRef}
          data-testid="notebook-create-name"
          aria-label={t('common.name')}
          placeholder={t('sidebar.notebook_name_placeholder')}
          value={form.name}
          onChange={(e) => setForm({ ...form, name: e.target.value })}
        />
      </div>
      <div className="qm-nb-create-label" id="qm-nb-icon-label">
        {t('enc.emoji_picker_title')}
      </div>
      <div className="qm-nb-emoji" role="radiogroup" aria-labelledby="qm-nb-icon-label" data-testid="notebook-create-icons">
        {NOTEBOOK_EMOJI.map((emoji) => (
          <button
            key={emoji}
            type="button"
            role="radio"
            aria-checked={form.emoji === emoji}
            aria-label={emoji}
            data-testid="notebook-create-icon"
            data-emoji={emoji}
            onClick={() => setForm({ ...form, emoji })}
          >
            {emoji}
          </button>
        ))}
      </div>
      <div className="qm-nb-create-label" id="qm-nb-color-label">
        {t('import_diary.color_label')}
      </div>
      <div className="qm-nb-colors" role="radiogroup" aria-labelledby="qm-nb-color-label" data-testid="notebook-create-colors">
        {NOTEBOOK_COLORS.map(([color, key]) => (
          <button
            key={color}
            type="button"
            role="radio"
            aria-checked={form.coverColor === color}
            aria-label={t(key)}
            title={t(key)}
            data-testid="notebook-create-color"
            data-color={color}
            style={{ background: color }}
            onClick={() => setForm({ ...form, coverColor: color })}
          />
        ))}
      </div>
      <div className="qm-nb-themes" role="radiogroup" aria-label={t('common.theme_label')}>
        {theme('default', '📝', 'sidebar.theme_default')}
        {theme('diary', '📔', 'sidebar.theme_diary')}
      </div>
      <div className="qm-nb-create-actions">
        <button type="submit" data-testid="notebook-create-submit" className="qm-primary" disabled={name === ''}>
          {t('common.create')}
        </button>
        <button type="button" data-testid="notebook-create-cancel" onClick={props.onCancel}>
          {t('common.cancel')}
        </button>
      </div>
    </form>
  );
}

// Asks for the new-notebook form from outside the sidebar (the empty list's "create your first
// note" when no notebook is chosen): every shown notebooks section opens its form.
const formRequests = new Set<() => void>();

/** Opens the new-notebook form of the shown notebooks section; false when none is shown. */
export function requestNotebookForm(): boolean {
  formRequests.forEach((open) => open());
  return formRequests.size > 0;
}

/**
 * The notebooks section. `onCreate` makes the notebook and selects it; the form closes once
 * it is submitted.
 */
export function NotebookSection(props: {
  onSelect(notebookId: string): void;
  onCreate(fields: NewNotebookFields): void;
  extras?: NotebookRowExtras;
}) {
  const t = useTranslation();
  const notebooks = useAppStore((s) => s.notebooks as Notebook[]);
  const selected = useAppStore((s) => s.selectedNotebookId);
  const folio = useAppStore((s) => s.selectedFolioId);
  const unlocked = useAppStore((s) => s.unlockedKeys);
  const [open, setOpen] = useState(true);
  const [creating, setCreating] = useState(false);
  useEffect(() => {
    const open = () => {
      setOpen(true);
      setCreating(true);
    };
    formRequests.add(open);
    return () => void formRequests.delete(open);
  }, []);
  return (
    <section className="qm-nb-section" data-testid="notebooks-section">
      <div className="qm-nb-header">
        <button type="button" className="qm-nb-toggle" aria-expanded={open} data-testid="notebooks-toggle" onClick={() => setOpen(!open)}>
          {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          {t('sidebar.notebooks')}
        </button>
        <button
          type="button"
          className="qm-icon-button"
          data-testid="notebook-create"
          aria-label={t('sidebar.create_notebook')}
          title={t('sidebar.create_notebook')}
          aria-expanded={creating}
          onClick={() => {
            setOpen(true);
            setCreating(!creating);
          }}
        >
          <Plus size={16} aria-hidden />
        </button>
      </div>
      {open && creating && (
        <NotebookCreateForm
          onCancel={() => setCreating(false)}
          onCreate={(fields) => {
            setCreating(false);
            props.onCreate(fields);
          }}
        />
      )}
      {open && (
        <ul className="qm-notebooks" data-testid="notebook-list" role="listbox" aria-label={t('sidebar.notebooks')}>
          {notebooks.map((nb) => (
            <NotebookRow
              key={nb.id}
              notebook={nb}
              selected={nb.id === selected}
              highlighted={nb.id === selected && !folio}
              unlocked={unlocked[nb.id] === true}
              onSelect={() => props.onSelect(nb.id)}
              extras={props.extras}
              ids={() => notebooks.map((n) => n.id)}
              plainMark={plainBesideEncrypted(nb, notebooks)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}
