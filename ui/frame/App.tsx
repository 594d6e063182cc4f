// The main window's frame as far as it is built: the page's own title bar when the window
// is undecorated, the error banner, the first-run screen with the language choice, and the
// overlay of the exit; the consent dialog of a notebook conversion.

import { ForcedUpdateScreen } from '../features/ForcedUpdateScreen';
import { startMainWindow } from '../features/updateService';
import { BlockingOverlay } from './BlockingOverlay';
import { MoveNoteOverlay } from './MoveNoteOverlay';
import { UploadOverlay } from './ProgressOverlays';
import { PreservationConsentDialog } from './PreservationConsentDialog';
import { consentView } from '../vault/preservationConsent';
import { ErrorBanner } from '../window/ErrorBanner';
import { framePorts } from '../window/framePorts';
import { getWindowStore, useAppStore } from '../state/store';
import { TitleBar } from './TitleBar';
import { useMainFrame } from './useFrame';
import { useTranslation } from '../state/useTranslation';
import { LANGUAGES, isLanguageCode } from '../i18n/translator';
import { VaultView, startVault, vaultStart } from '../vault/VaultScreens';
import { MainLayout } from './layout/LazyMainLayout';
import { useEffect } from 'react';
import { useStore } from 'zustand';
import { GateScreen } from '../organise/GateScreen';
import { gateView } from '../organise/pinGate';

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

/**
 * Which screen the main page shows, the first that applies. Until the remembered vault has
 * been looked for (`settled`), no vault screen shows: a vault that opens must not be preceded
 * by a flash of the set-up screen.
 */
export function mainScreen(
  s: { startupGate: string; vaultMissing: boolean; vaultPath: string | null },
  settled = true,
): 'gate' | 'starting' | 'vault' | 'layout' {
  if (s.startupGate !== 'passed') return 'gate';
  if (s.vaultMissing) return 'vault';
  if (s.vaultPath === null) return settled ? 'vault' : 'starting';
  return 'layout';
}

function GatePending() {
  const t = useTranslation();
  return (
    <main className="qm-screen-center" data-testid="startup-pending">
      <span className="qm-spinner" aria-hidden />
      <span>{t('forceUpdate.checking')}</span>
    </main>
  );
}

export function App() {
  const { showBar, exit } = useMainFrame();
  const settled = useStore(vaultStart, (v) => v.settled);
  const screen = useAppStore((s) => mainScreen(s, settled));
  // The update check may hold start-up; whatever goes wrong there, the vault still opens.
  useEffect(
    () =>
      void startMainWindow(startVault).catch((err: unknown) => {
        console.warn('[updater] startup check failed:', err);
        getWindowStore().setState({ startupGate: 'passed', forceUpdateLock: null });
        startVault();
      }),
    [],
  );
  const locked = useAppStore((s) => s.startupGate === 'locked');
  // Navigation belongs to an open vault: the start-up screens have none, nor has a pending
  // conversion consent.
  const consenting = useStore(consentView, (v) => v.shown !== null);
  // Behind a shut PIN gate the screens stay mounted but hidden and out of reach.
  const gateShut = useStore(gateView, (g) => g.state !== 'open');
  const showNavigation = useAppStore((s) => s.isLoaded) && screen === 'layout' && !consenting && !gateShut;
  return (
    <div className="qm-frame">
      {showBar && <TitleBar showNavigation={showNavigation} />}
      <GateScreen />
      <div style={{ display: gateShut ? 'none' : 'contents' }} inert={gateShut} aria-hidden={gateShut || undefined}>
        {screen === 'gate' && (locked ? <ForcedUpdateScreen initVault={startVault} /> : <GatePending />)}
        {screen === 'starting' && <main className="qm-screen-center" data-testid="vault-starting" />}
        {screen === 'vault' && (
          <>
            <header className="qm-titlebar">
              <h1 data-testid="frame-title">Quillmar</h1>
              <LanguageSelect />
            </header>
            <ErrorBanner isMain />
            <VaultView />
          </>
        )}
        {screen === 'layout' && <MainLayout navigationInTitleBar={showBar && showNavigation} />}
        {screen === 'layout' && <MoveNoteOverlay />}
        {screen === 'layout' && <UploadOverlay />}
        <PreservationConsentDialog />
      </div>
      <BlockingOverlay onSkip={() => exit.skip()} onConfirm={() => exit.confirmNotice()} updateInstalling={framePorts.updateInstalling()} />
    </div>
  );
}
