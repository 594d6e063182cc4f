// The shortcuts tab: the application's and the editor's key combinations, changed here and
// applied in every window once saved.

import { SettingsSection, type SettingsTabProps } from './SettingsScreen';
import { useTranslation } from '../../frame/i18n/useTranslation';

export function SettingsShortcutsTab(_props: SettingsTabProps) {
  const t = useTranslation();
  return (
    <div className="qm-settings-tab" data-testid="settings-shortcuts">
      <SettingsSection title={t('settings.shortcuts.appWide')} testId="settings-shortcuts-app" />
      <SettingsSection title={t('settings.shortcuts.editor')} testId="settings-shortcuts-editor" />
    </div>
  );
}
