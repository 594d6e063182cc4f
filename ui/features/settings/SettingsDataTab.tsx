// The data tab: the vault folder and its change, how many history files a note keeps, the
// import entries and the storage tools of one notebook.

import { useEffect, useState } from 'react';
import { CalendarPlus, FileDown, FolderOpen } from 'lucide-react';
import { getCachedVaultPrefs, getSnapshotGenerations, saveSnapshotGenerations, subscribeVaultPrefs } from '../../client/vaultPrefs';
import { getWindowStore, useAppStore } from '../../state/store';
import { useTranslation } from '../../state/useTranslation';
import { applySetting, ChoiceButtons, SettingsSection, type SettingsTabProps } from './settingsParts';
import { StorageTools } from './StorageTools';
import { CalendarImportDialog } from '../CalendarImportDialog';
import { NoteImportDialog } from '../NoteImportDialog';

export const SNAPSHOT_GENERATION_CHOICES = [50, 100, 200, 500, 1000] as const;

/** The history generations as the preference file holds them (100 without the field). */
function useSnapshotGenerations(): [number, (n: number) => void] {
  const [value, setValue] = useState(() => getSnapshotGenerations(getCachedVaultPrefs()));
  useEffect(() => {
    setValue(getSnapshotGenerations(getCachedVaultPrefs()));
    return subscribeVaultPrefs((prefs) => setValue(getSnapshotGenerations(prefs)));
  }, []);
  const choose = (n: number) => void applySetting('history generations', () => saveSnapshotGenerations(n)).then((ok) => ok && setValue(n));
  return [value, choose];
}

export function SettingsDataTab(props: SettingsTabProps) {
  const t = useTranslation();
  const vaultPath = useAppStore((s) => s.vaultPath);
  const [generations, setGenerations] = useSnapshotGenerations();
  const [importingNotes, setImportingNotes] = useState(false);
  const [calendarImport, setCalendarImport] = useState(false);
  const changeFolder = () => {
    props.onClose();
    void getWindowStore().getState().selectVault();
  };
  return (
    <div className="qm-settings-tab" data-testid="settings-data">
      <SettingsSection title={t('settings.vault_folder_label')}>
        <div className="qm-settings-row">
          <code className="qm-settings-path" data-testid="settings-vault-path">
            {vaultPath ?? ''}
          </code>
          <button type="button" data-testid="settings-change-folder" onClick={changeFolder}>
            <FolderOpen size={14} aria-hidden />
            {t('settings.change_folder')}
          </button>
        </div>
      </SettingsSection>
      <SettingsSection title={t('settings.snapshotGenerations')} description={t('settings.snapshotGenerationsDesc')}>
        <ChoiceButtons
          label={t('settings.snapshotGenerations')}
          testId="settings-snapshot-generations"
          value={generations}
          locked={props.prefsLocked}
          choices={SNAPSHOT_GENERATION_CHOICES.map((n) => ({ value: n, label: String(n) }))}
          onChoose={setGenerations}
        />
      </SettingsSection>
      <SettingsSection title={t('settings.import_label')} testId="settings-import">
        <div className="qm-settings-row" data-testid="settings-import-entries">
          <button type="button" data-testid="settings-import-notes" onClick={() => setImportingNotes(true)}>
            <FileDown size={14} aria-hidden />
            {t('settings.import_notes_btn')}
          </button>
          <button
            type="button"
            data-testid="settings-import-calendar"
            title={t('settings.import_calendar_desc')}
            onClick={() => setCalendarImport(true)}
          >
            <CalendarPlus size={14} aria-hidden />
            {t('settings.import_calendar_btn')}
          </button>
          {calendarImport && <CalendarImportDialog onClose={() => setCalendarImport(false)} />}
        </div>
        {importingNotes && <NoteImportDialog onClose={() => setImportingNotes(false)} />}
      </SettingsSection>
      <SettingsSection
        title={t('settings.storageOptimization')}
        description={t('settings.storageOptimizationDesc')}
        testId="settings-storage"
      >
        <StorageTools />
      </SettingsSection>
    </div>
  );
}
