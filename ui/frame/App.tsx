// The main window's frame as far as it is built: the page's own title bar when the window
// is undecorated, the error banner, the first-run screen with the language choice, and the
// overlay of the exit.

import { BlockingOverlay } from './BlockingOverlay';
import { ErrorBanner } from './ErrorBanner';
import { framePorts } from './framePorts';
import { useAppStore } from './store';
import { TitleBar } from './TitleBar';
import { useMainFrame } from './useFrame';
import { useTranslation } from './i18n/useTranslation';
import { LANGUAGES, isLanguageCode } from './i18n/translator';
import { VaultView } from '../vault/VaultScreens';
import { HistoryPanel } from '../storage/HistoryPanel';

export function LanguageSelect() {
  const t = useTranslation();
  const language = useAppStore((s) => s.appLanguage);
  const setAppLanguage = useAppStore((s) => s.setAppLanguage);
  const setError = useAppStore((s) => s.setError);
  return (
    <label className="qm-language">
      <span>{t('settings.language_label')}</span>
      <select
        data-testid="language-select"
        value={language}
        onChange={(e) => {
          const code = e.target.value;
          if (isLanguageCode(code)) setAppLanguage(code).catch((err: unknown) => setError(String(err)));
        }}
      >
        {LANGUAGES.map((l) => (
          <option key={l.code} value={l.code}>
            {l.ownName}
          </option>
        ))}
      </select>
    </label>
  );
}

export function App() {
  const { showBar, exit } = useMainFrame();
  // Navigation belongs to an open vault: the start-up screens have none.
  const showNavigation = useAppStore((s) => s.isLoaded && s.vaultPath !== null && s.startupGate === 'passed');
  return (
    <div className="qm-frame">
      {showBar && <TitleBar showNavigation={showNavigation} />}
      <header className="qm-titlebar">
        <h1 data-testid="frame-title">Quillmar</h1>
        <LanguageSelect />
      </header>
      <ErrorBanner isMain />
      <VaultView />
      <HistoryPanel />
      <BlockingOverlay onSkip={() => exit.skip()} onConfirm={() => exit.confirmNotice()} updateInstalling={framePorts.updateInstalling()} />
    </div>
  );
}
