// The shortcuts tab: the application's and the editor's key combinations. A change stays in
// the dialog until saved; saving writes the map to the vault preferences, from where every
// window reads it at each key press.

import { useEffect, useState } from 'react';
import { Keyboard, RotateCcw, Save, X } from 'lucide-react';
import {
  DEFAULT_SHORTCUTS,
  getCachedVaultPrefs,
  getShortcuts,
  saveShortcuts,
  subscribeVaultPrefsAvailability,
} from '../../client/vaultPrefs';
import { useTranslation } from '../../state/useTranslation';
import type { MessageKey } from '../../i18n/keys';
import { applySetting, SettingsSection, type SettingsTabProps } from './settingsParts';
import { APP_SHORTCUT_ACTIONS, captureStep, conflictingActions, displayCombo, EDITOR_SHORTCUT_ACTIONS } from './shortcutMap';

export function SettingsShortcutsTab(props: SettingsTabProps) {
  const t = useTranslation();
  const [draft, setDraft] = useState<Record<string, string>>(() => getShortcuts(getCachedVaultPrefs()));
  const [capturing, setCapturing] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const { holdDismiss } = props;

  // Read again once an unreadable preference file can be read.
  useEffect(() => subscribeVaultPrefsAvailability((a) => a.available && setDraft(getShortcuts(a.prefs))), []);

  useEffect(() => {
    if (capturing === null) return;
    const stop = () => setCapturing(null);
    holdDismiss(stop);
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const step = captureStep(e);
      if (step.kind === 'wait') return;
      if (step.kind === 'set') setDraft((d) => ({ ...d, [capturing]: step.combo }));
      stop();
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      holdDismiss(null);
    };
  }, [capturing, holdDismiss]);

  const conflicts = conflictingActions(draft);
  const save = async () => {
    setSaving(true);
    const map = { ...draft };
    await applySetting('shortcuts', () => saveShortcuts(map));
    setSaving(false);
  };
  const row = (action: string) => {
    const shown = displayCombo(draft[action] ?? '');
    const conflict = conflicts.has(action);
    const label = t(`settings.shortcut.${action}` as MessageKey);
    return (
      <div
        key={action}
        className="qm-settings-shortcut"
        data-testid={`shortcut-${action}`}
        data-combo={draft[action] ?? ''}
        data-conflict={conflict ? 'true' : 'false'}
      >
        <span>
          {label}
          {conflict && (
            <small className="qm-settings-conflict" data-testid={`shortcut-${action}-conflict`}>
              {' '}
              {t('settings.shortcuts.conflict')}
            </small>
          )}
        </span>
        <button
          type="button"
          data-testid={`shortcut-${action}-capture`}
          aria-label={`${label}: ${shown ?? t('settings.shortcuts.empty')}`}
          title={t('settings.shortcuts.clickToSet')}
          aria-pressed={capturing === action}
          onClick={() => setCapturing(action)}
        >
          <Keyboard size={14} aria-hidden />
          <kbd>{capturing === action ? t('settings.shortcuts.pressKey') : (shown ?? t('settings.shortcuts.empty'))}</kbd>
        </button>
        <button
          type="button"
          className="qm-icon-button"
          data-testid={`shortcut-${action}-clear`}
          aria-label={`${label}: ${t('settings.shortcuts.empty')}`}
          title={t('settings.shortcuts.empty')}
          disabled={!draft[action]}
          onClick={() => setDraft((d) => ({ ...d, [action]: '' }))}
        >
          <X size={14} aria-hidden />
        </button>
      </div>
    );
  };
  return (
    <div className="qm-settings-tab" data-testid="settings-shortcuts">
      <SettingsSection title={t('settings.shortcuts.appWide')} testId="settings-shortcuts-app">
        {APP_SHORTCUT_ACTIONS.map(row)}
      </SettingsSection>
      <SettingsSection title={t('settings.shortcuts.editor')} testId="settings-shortcuts-editor">
        {EDITOR_SHORTCUT_ACTIONS.map(row)}
      </SettingsSection>
      <div className="qm-modal-actions">
        <button type="button" data-testid="shortcuts-reset" onClick={() => setDraft({ ...DEFAULT_SHORTCUTS })}>
          <RotateCcw size={14} aria-hidden />
          {t('settings.shortcuts.resetAll')}
        </button>
        <button
          type="button"
          className="qm-primary"
          data-testid="shortcuts-save"
          disabled={conflicts.size > 0 || saving || props.prefsLocked}
          title={props.prefsLocked ? t('settings.prefsUnavailable.locked') : undefined}
          onClick={() => void save()}
        >
          <Save size={14} aria-hidden />
          {t('settings.shortcuts.save')}
        </button>
      </div>
    </div>
  );
}
