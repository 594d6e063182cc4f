// The translator of the window's current language; views re-render when it changes.
import { useMemo } from 'react';
import { useAppStore } from '../store';
import { getTranslator, type Translate } from './translator';

export function useTranslation(): Translate {
  const language = useAppStore((s) => s.appLanguage);
  return useMemo(() => getTranslator(language), [language]);
}
