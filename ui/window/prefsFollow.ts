// Every window shows the vault preferences as the file holds them: after another window's
// write, or once an unreadable file can be read again, the window takes language, theme,
// line spacing, font size and the last session from it.

import type { Release } from '../client/bridge';
import { emit } from '../client/invoke';
import { listenVaultPrefsChanges, subscribeVaultPrefs, subscribeVaultPrefsAvailability } from '../client/vaultPrefs';
import { isLanguageCode, loadLanguage, type LanguageCode } from '../i18n/translator';
import type { AppState, AppStore, LineSpacing, Theme } from '../state/store';

const LINE_SPACINGS: readonly LineSpacing[] = ['tight', 'compact', 'standard', 'relaxed'];

export type PrefsFields = Pick<AppState, 'globalLineSpacing' | 'globalFontSize' | 'appLanguage' | 'appTheme' | 'lastSession'>;

/** The store fields a preference object gives, each unreadable value replaced by its default. */
export function prefsFields(p: Record<string, unknown>): PrefsFields {
  const spacing = LINE_SPACINGS.includes(p.globalLineSpacing as LineSpacing) ? (p.globalLineSpacing as LineSpacing) : 'standard';
  const fontSize = typeof p.globalFontSize === 'number' && Number.isFinite(p.globalFontSize) ? p.globalFontSize : 14;
  const language: LanguageCode = isLanguageCode(p.appLanguage) ? p.appLanguage : 'en';
  const theme: Theme = p.appTheme === 'light' ? 'light' : 'dark';
  const session =
    p.lastSession !== null && typeof p.lastSession === 'object' && !Array.isArray(p.lastSession)
      ? (p.lastSession as AppState['lastSession'])
      : {};
  return { globalLineSpacing: spacing, globalFontSize: fontSize, appLanguage: language, appTheme: theme, lastSession: session };
}

/**
 * Applies the preferences to the window's store. A theme that changed is also kept in
 * `kq-theme` for the next first paint (the native theme follows the store, see theme.ts);
 * `announce` tells the other windows too.
 */
export async function applyVaultPrefs(
  store: AppStore,
  prefs: Record<string, unknown>,
  storage: Pick<Storage, 'setItem'> | null,
  announce: boolean,
): Promise<void> {
  const fields = prefsFields(prefs);
  await loadLanguage(fields.appLanguage).catch(() => undefined);
  const themeChanged = store.getState().appTheme !== fields.appTheme;
  store.setState(fields);
  if (themeChanged) {
    try {
      storage?.setItem('kq-theme', fields.appTheme);
    } catch {
      // without storage the next first paint is dark until the preferences are read
    }
  }
  if (announce) await emit('kq-theme-changed', { theme: fields.appTheme }).catch(() => undefined);
}

/** Re-reads on `kq-vault-prefs-changed` and applies every new content; resolves to the release. */
export async function followVaultPrefs(store: AppStore, storage: Pick<Storage, 'setItem'> | null): Promise<Release> {
  let wasUnavailable = false;
  const quiet = (p: Promise<void>) => p.catch((err: unknown) => console.error('[prefs] not applied:', err));
  const offPrefs = subscribeVaultPrefs((prefs) => void quiet(applyVaultPrefs(store, prefs, storage, false)));
  const offAvailability = subscribeVaultPrefsAvailability((a) => {
    if (!a.available) {
      wasUnavailable = true;
      return;
    }
    if (!wasUnavailable) return;
    wasUnavailable = false;
    void quiet(applyVaultPrefs(store, a.prefs, storage, true));
  });
  let release: Release;
  try {
    release = await listenVaultPrefsChanges();
  } catch (err) {
    offPrefs();
    offAvailability();
    throw err;
  }
  return () => {
    release();
    offPrefs();
    offAvailability();
  };
}
