// The screen that holds start-up while this version is locked out: why, the newest version,
// and quit, update, or (after a failed update) continue this time only.

import { useEffect, useState } from 'react';
import { Download, LogOut, Play, TriangleAlert, X } from 'lucide-react';
import { stores } from '../client/shell';
import { getWindowStore, useAppStore } from '../state/store';
import { getTranslator, isLanguageCode, loadLanguage, onLanguageLoaded, type LanguageCode } from '../i18n/translator';
import { processService } from './updateService';
import { ConfirmDialog } from '../controls/ConfirmDialog';
import './updates.css';

function useSettingsLanguage(): LanguageCode {
  const [language, setLanguage] = useState<LanguageCode>('en');
  const [, setLoaded] = useState(0);
  useEffect(() => onLanguageLoaded(() => setLoaded((n) => n + 1)), []);
  useEffect(() => {
    void stores
      .open('vault-settings.json')
      .get('appLanguage')
      .catch(() => null)
      .then((v) => {
        const code = isLanguageCode(v) ? v : 'en';
        void loadLanguage(code).then(() => setLanguage(code));
      });
  }, []);
  return language;
}

export function ForcedUpdateScreen(props: { initVault(): void }) {
  const language = useSettingsLanguage();
  const t = getTranslator(language);
  const lock = useAppStore((s) => s.forceUpdateLock);
  const available = useAppStore((s) => s.updateAvailable);
  const [state, setState] = useState<'idle' | 'updating' | 'failed' | 'confirm'>('idle');
  const update = () => {
    setState('updating');
    getWindowStore()
      .getState()
      .retryForceUpdate()
      .catch((err: unknown) => (console.warn('[updater] forced update failed:', err), setState('failed')));
  };
  const continueOnce = () => {
    getWindowStore().setState({ forceUpdateLock: null, startupGate: 'passed' });
    props.initVault();
  };
  return (
    <main className="qm-screen-center qm-force-update" data-testid="force-update" lang={language}>
      <TriangleAlert size={32} aria-hidden />
      <h1>{t('forceUpdate.title')}</h1>
      <p data-testid="force-update-message">
        {lock?.reason === 'schema' ? t('forceUpdate.message_schema', { count: lock.count }) : t('forceUpdate.message_min_version')}
      </p>
      {available && <p data-testid="force-update-version">{t('forceUpdate.available_version', { version: available.version })}</p>}
      <div className="qm-force-update-buttons">
        <button
          type="button"
          data-testid="force-update-quit"
          onClick={() => void processService.exit(0).catch((err: unknown) => console.error('[updater] exit failed:', err))}
        >
          <LogOut size={16} aria-hidden /> {t('forceUpdate.quit_btn')}
        </button>
        <button type="button" data-testid="force-update-update" disabled={state === 'updating'} onClick={update}>
          <Download size={16} aria-hidden /> {t(state === 'updating' ? 'forceUpdate.updating' : 'forceUpdate.update_btn')}
        </button>
      </div>
      {(state === 'failed' || state === 'confirm') && (
        <div role="alert" data-testid="force-update-failed">
          <p>{t('forceUpdate.failed')}</p>
          <p>{t('forceUpdate.manual_download')}</p>
          {state === 'failed' ? (
            <button type="button" className="qm-link" data-testid="force-update-continue" onClick={() => setState('confirm')}>
              {t('forceUpdate.continue_once')}
            </button>
          ) : (
            <ConfirmDialog
              testId="force-update-confirm"
              confirmTestId="force-update-continue-confirm"
              cancelTestId="force-update-continue-cancel"
              cancelLabel={
                <>
                  <X size={16} aria-hidden /> {t('forceUpdate.cancel')}
                </>
              }
              confirmLabel={
                <>
                  <Play size={16} aria-hidden /> {t('forceUpdate.continue_confirm_btn')}
                </>
              }
              onCancel={() => setState('failed')}
              onConfirm={continueOnce}
            >
              <p>{t('forceUpdate.continue_confirm')}</p>
            </ConfirmDialog>
          )}
        </div>
      )}
    </main>
  );
}
