// The translator of the window's current language; views re-render when it changes and
// when its catalogue arrives (a language set by any path is loaded here if it is not yet).
import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { useAppStore } from './store';
import { getTranslator, languagesLoaded, loadLanguage, loadedDictionary, onLanguageLoaded, type Translate } from '../i18n/translator';

export function useTranslation(): Translate {
  const language = useAppStore((s) => s.appLanguage);
  const version = useSyncExternalStore(onLanguageLoaded, languagesLoaded);
  useEffect(() => {
    if (!loadedDictionary(language)) loadLanguage(language).catch((err: unknown) => console.error(`[i18n] ${language} not loaded:`, err));
  }, [language]);
  // A dictionary that finishes loading bumps `version`: the translator is made again to use it.
  return useMemo(() => getTranslator(language), [language, version]); // eslint-disable-line react-hooks/exhaustive-deps
}
