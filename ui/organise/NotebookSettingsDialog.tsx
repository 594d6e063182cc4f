// A notebook's settings, opened from its row's menu: name and icon, the default line spacing
// of its notes, its theme and, for an encrypted notebook that is open, the name and icon it
// shows while locked. Saving writes only what was changed in the dialog.

import { useEffect, useRef, useState, type Ref } from 'react';
import { useAppStore } from '../state/store';
import type { LineSpacing } from '../state/store';
import { useTranslation } from '../state/useTranslation';
import type { NotebookSettingsPatch } from '../vault/actions';
import { DEFAULT_MASK_EMOJI, MASK_EMOJI } from '../vault/encryptionRules';
import { LOCK_EMOJI, type Notebook } from '../vault/registry';
import { NOTEBOOK_EMOJI } from './NotebookSection';
import { Modal } from '../controls/Modal';
import './notebookSettings.css';

export { DEFAULT_MASK_EMOJI, MASK_EMOJI } from '../vault/encryptionRules';
/** The line spacings offered; null follows the app-wide setting. */
export const SPACING_CHOICES: readonly (LineSpacing | null)[] = [null, 'tight', 'compact', 'standard', 'relaxed'];

export interface NotebookSettingsFields {
  name: string;
  emoji: string;
  lineSpacing: string | null;
  theme: string;
  maskName: string;
  maskEmoji: string;
}

/** What the dialog's fields start from for `nb`. */
export function settingsFieldsOf(nb: Notebook): NotebookSettingsFields {
  return {
    name: nb.name,
    emoji: nb.emoji,
    lineSpacing: nb.lineSpacing ?? null,
    theme: nb.theme,
    maskName: nb.maskName ?? '',
    maskEmoji: nb.maskEmoji ?? DEFAULT_MASK_EMOJI,
  };
}

/**
 * The fields of `now` that differ from `opened`. Names go out trimmed; a name left exactly as
 * it was is not sent even when trimming would change it. A mask name is sent only when it is
 * not blank; the mask fields only with `withMask`.
 */
export function settingsChanges(opened: NotebookSettingsFields, now: NotebookSettingsFields, withMask: boolean): NotebookSettingsPatch {
  const patch: NotebookSettingsPatch = {};
  const name = now.name.trim();
  if (now.name !== opened.name && name !== opened.name) patch.name = name;
  if (now.emoji !== opened.emoji) patch.emoji = now.emoji;
  if (now.lineSpacing !== opened.lineSpacing) patch.lineSpacing = now.lineSpacing;
  if (now.theme !== opened.theme) patch.theme = now.theme;
  if (withMask) {
    const mask = now.maskName.trim();
    if (mask !== '' && now.maskName !== opened.maskName && mask !== opened.maskName) patch.maskName = mask;
    if (now.maskEmoji !== opened.maskEmoji) patch.maskEmoji = now.maskEmoji;
  }
  return patch;
}

const FIELD_NAMES = ['name', 'emoji', 'lineSpacing', 'theme', 'maskName', 'maskEmoji'] as const;
const sameFields = (a: NotebookSettingsFields, b: NotebookSettingsFields) => FIELD_NAMES.every((k) => a[k] === b[k]);

const BLANK: NotebookSettingsFields = { name: '', emoji: '', lineSpacing: '', theme: '', maskName: '', maskEmoji: '' };
const spacingKey = (s: LineSpacing | null) => s ?? 'auto';
// The choices with a line of explanation under them.
const SPACING_HINTS = new Set(['auto', 'compact', 'standard', 'relaxed']);

export function NotebookSettingsDialog(props: { notebookId: string; onClose(): void }) {
  const t = useTranslation();
  const nb = useAppStore((s) => (s.notebooks as Notebook[]).find((n) => n.id === props.notebookId) ?? null);
  const unlocked = useAppStore((s) => s.unlockedKeys[props.notebookId] === true);
  const update = useAppStore((s) => s.updateNotebookSpacing);
  const locked = nb !== null && nb.isLocked && !unlocked;
  // The values the fields were filled with (at opening, or when the notebook was unlocked
  // again), and what they hold now; both null while the notebook is locked.
  const [opened, setOpened] = useState<NotebookSettingsFields | null>(() => (nb && !locked ? settingsFieldsOf(nb) : null));
  const [fields, setFields] = useState<NotebookSettingsFields | null>(opened);
  const [saving, setSaving] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  const emojiRow = useRef<HTMLDivElement>(null);
  const latest = useRef(nb);
  latest.current = nb;

  const { onClose } = props;
  useEffect(() => {
    if (!nb) onClose();
  }, [nb, onClose]);
  // Locked with the dialog open, the fields empty; unlocked again, they take the notebook's values.
  const wasLocked = useRef(locked);
  useEffect(() => {
    if (wasLocked.current === locked) return;
    wasLocked.current = locked;
    const now = latest.current;
    const next = now && !locked ? settingsFieldsOf(now) : null;
    setOpened(next);
    setFields(next);
  }, [locked]);
  // Until the user edits a field, the fields follow the notebook (its name arrives with the
  // unlock, or another window changed it).
  useEffect(() => {
    if (!nb || locked || !opened || !fields || !sameFields(fields, opened)) return;
    const next = settingsFieldsOf(nb);
    if (!sameFields(next, opened)) {
      setOpened(next);
      setFields(next);
    }
  }, [nb]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => nameRef.current?.focus(), []);
  if (!nb) return null;

  const f = fields ?? BLANK;
  const withMask = nb.isLocked && !locked;
  const set = (patch: Partial<NotebookSettingsFields>) => setFields((cur) => (cur ? { ...cur, ...patch } : cur));
  const canSave = fields !== null && opened !== null && fields.name.trim() !== '' && !saving;
  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    const changes = settingsChanges(opened, fields, withMask);
    try {
      if (Object.keys(changes).length > 0) await update(nb.id, changes);
    } finally {
      props.onClose();
    }
  };
  const choice = (testId: string, checked: boolean, onPick: () => void, label: string, icon?: string) => (
    <button
      type="button"
      role="radio"
      aria-checked={checked}
      data-testid={testId}
      className="qm-nb-choice"
      disabled={locked}
      title={label}
      onClick={onPick}
    >
      {icon && <span aria-hidden>{icon} </span>}
      {label}
    </button>
  );
  const emojiGrid = (
    choices: readonly string[],
    value: string,
    testId: string,
    labelId: string,
    onPick: (e: string) => void,
    ref?: Ref<HTMLDivElement>,
  ) => (
    <div ref={ref} className="qm-nb-emoji" role="radiogroup" aria-labelledby={labelId} data-testid={`${testId}s`}>
      {choices.map((emoji) => (
        <button
          key={emoji}
          type="button"
          role="radio"
          aria-checked={value === emoji}
          aria-label={emoji}
          data-testid={testId}
          data-emoji={emoji}
          disabled={locked}
          onClick={() => onPick(emoji)}
        >
          {emoji}
        </button>
      ))}
    </div>
  );
  const hintKey = f.lineSpacing === null ? 'auto' : f.lineSpacing;
  return (
    <Modal
      label={t('notebook.settings_title')}
      testId="notebook-settings-dialog"
      className="qm-nbs"
      onClose={() => !saving && props.onClose()}
    >
      <h2>{t('notebook.settings_title')}</h2>
      {locked && (
        <p className="qm-nbs-locked" role="status" data-testid="notebook-settings-locked-notice">
          {t('notebook.locked_fields_notice')}
        </p>
      )}
      <div className="qm-field">
        <span id="qm-nbs-name-label">{t('common.name')}</span>
        <div className="qm-nbs-name">
          <button
            type="button"
            className="qm-nbs-emoji-button"
            data-testid="notebook-settings-emoji-button"
            aria-label={t('enc.emoji_picker_title')}
            title={t('enc.emoji_picker_title')}
            disabled={locked}
            onClick={() =>
              (
                emojiRow.current?.querySelector<HTMLElement>('[aria-checked=true]') ??
                emojiRow.current?.querySelector<HTMLElement>('button')
              )?.focus()
            }
          >
            {locked ? LOCK_EMOJI : f.emoji}
          </button>
          <input
            ref={nameRef}
            data-testid="notebook-settings-name"
            aria-labelledby="qm-nbs-name-label"
            placeholder={t('notebook.name_placeholder')}
            value={f.name}
            disabled={locked}
            onChange={(e) => set({ name: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void save();
              }
            }}
          />
        </div>
        <span id="qm-nbs-emoji-label" hidden>
          {t('enc.emoji_picker_title')}
        </span>
        {emojiGrid(NOTEBOOK_EMOJI, f.emoji, 'notebook-settings-emoji', 'qm-nbs-emoji-label', (emoji) => set({ emoji }), emojiRow)}
      </div>
      <div className="qm-field">
        <span id="qm-nbs-spacing-label">{t('notebook.line_height_label')}</span>
        <div className="qm-nb-themes qm-nbs-choices" role="radiogroup" aria-labelledby="qm-nbs-spacing-label">
          {SPACING_CHOICES.map((s) =>
            choice(
              `notebook-settings-spacing-${spacingKey(s)}`,
              !locked && f.lineSpacing === s,
              () => set({ lineSpacing: s }),
              t(`notebook.spacing_${spacingKey(s)}`),
            ),
          )}
        </div>
        {!locked && hintKey !== null && SPACING_HINTS.has(hintKey) && (
          <small className="qm-hint">{t(`notebook.spacing_${hintKey}_desc`)}</small>
        )}
      </div>
      <div className="qm-field">
        <span id="qm-nbs-theme-label">{t('common.theme_label')}</span>
        <div className="qm-nb-themes" role="radiogroup" aria-labelledby="qm-nbs-theme-label">
          {choice(
            'notebook-settings-theme-default',
            f.theme === 'default',
            () => set({ theme: 'default' }),
            t('sidebar.theme_default'),
            '📝',
          )}
          {choice('notebook-settings-theme-diary', f.theme === 'diary', () => set({ theme: 'diary' }), t('sidebar.theme_diary'), '📔')}
        </div>
      </div>
      {withMask && (
        <div className="qm-field qm-nbs-mask" data-testid="notebook-settings-mask">
          <span id="qm-nbs-mask-label">{t('notebook.mask_name_label')}</span>
          <small className="qm-hint">{t('notebook.mask_name_description')}</small>
          {emojiGrid(MASK_EMOJI, f.maskEmoji, 'notebook-settings-mask-emoji', 'qm-nbs-mask-label', (maskEmoji) => set({ maskEmoji }))}
          <div className="qm-nbs-name">
            <span className="qm-nbs-emoji-button" aria-hidden>
              {f.maskEmoji}
            </span>
            <input
              data-testid="notebook-settings-mask-name"
              aria-labelledby="qm-nbs-mask-label"
              placeholder={t('notebook.mask_name_placeholder')}
              value={f.maskName}
              onChange={(e) => set({ maskName: e.target.value })}
            />
          </div>
        </div>
      )}
      <div className="qm-dialog-actions">
        <button type="button" data-testid="notebook-settings-cancel" disabled={saving} onClick={props.onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" className="qm-primary" data-testid="notebook-settings-save" disabled={!canSave} onClick={() => void save()}>
          {t(saving ? 'notebook.saving_button' : 'common.save')}
        </button>
      </div>
    </Modal>
  );
}
