// The developer tab: the update section, the operation log switch with its copy and clear,
// and the links to the maker's pages.

import { SettingsSection, type SettingsTabProps } from './SettingsScreen';
import { useTranslation } from '../../frame/i18n/useTranslation';
import { UpdateSection } from '../UpdateSection';

export function SettingsDeveloperTab(_props: SettingsTabProps) {
  const t = useTranslation();
  return (
    <div className="qm-settings-tab" data-testid="settings-dev">
      <UpdateSection />
      <SettingsSection title={t('settings.oplog_label')} description={t('settings.oplog_desc')} testId="settings-oplog" />
      <SettingsSection title={t('settings.links_label')} description={t('settings.links_desc')} testId="settings-links" />
    </div>
  );
}
