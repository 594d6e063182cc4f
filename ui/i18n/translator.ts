// The message catalogue and its translator: six languages, Japanese as the fallback,
// "{name}" placeholders. Each language is a chunk of its own, fetched when first chosen,
// so that a page carries only the texts it shows.

import { localDate } from '../client/dates';

export interface Language {
  code: LanguageCode;
  englishName: string;
  ownName: string;
  dateLocale: string;
}

/** In the order the settings offer them. */
export const LANGUAGES: readonly Language[] = [
  { code: 'ja', englishName: 'Japanese', ownName: '日本語', dateLocale: 'ja-JP' },
  { code: 'en', englishName: 'English', ownName: 'English', dateLocale: 'en-US' },
  { code: 'de', englishName: 'German', ownName: 'Deutsch', dateLocale: 'de-DE' },
  { code: 'fr', englishName: 'French', ownName: 'Français', dateLocale: 'fr-FR' },
  { code: 'es', englishName: 'Spanish', ownName: 'Español', dateLocale: 'es-ES' },
  { code: 'pt', englishName: 'Portuguese', ownName: 'Português', dateLocale: 'pt-BR' },
];

export type LanguageCode = 'ja' | 'en' | 'de' | 'fr' | 'es' | 'pt';
export const LANGUAGE_CODES: readonly LanguageCode[] = LANGUAGES.map((l) => l.code);
export const DEFAULT_LANGUAGE: LanguageCode = 'en';

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === 'string' && (LANGUAGE_CODES as readonly string[]).includes(value);
}

export type Dictionary = Readonly<Record<string, string>>;

const LOADERS: Readonly<Record<LanguageCode, () => Promise<{ default: Dictionary }>>> = {
  ja: () => import('./messages/ja.json'),
  en: () => import('./messages/en.json'),
  de: () => import('./messages/de.json'),
  fr: () => import('./messages/fr.json'),
  es: () => import('./messages/es.json'),
  pt: () => import('./messages/pt.json'),
};

const loaded: Partial<Record<LanguageCode, Dictionary>> = {};
const loading = new Map<LanguageCode, Promise<void>>();
const loadListeners = new Set<() => void>();
let loadCount = 0;

function fetchLanguage(code: LanguageCode): Promise<void> {
  let p = loading.get(code);
  if (!p) {
    p = LOADERS[code]().then(
      (m) => {
        loaded[code] = m.default;
        loadCount++;
        for (const l of [...loadListeners]) l();
      },
      (err: unknown) => {
        // Forget the failure, so that choosing the language again retries.
        loading.delete(code);
        throw err;
      },
    );
    loading.set(code, p);
  }
  return p;
}

/** Loads a language and the Japanese fallback; resolves once both can be read. */
export async function loadLanguage(code: LanguageCode): Promise<void> {
  await Promise.all([fetchLanguage(code), fetchLanguage('ja')]);
}

/** A loaded language's own texts (without the fallback), or undefined before it loads. */
export function loadedDictionary(code: LanguageCode): Dictionary | undefined {
  return loaded[code];
}

/** Calls `listener` whenever a language finishes loading; returns the release function. */
export function onLanguageLoaded(listener: () => void): () => void {
  loadListeners.add(listener);
  return () => loadListeners.delete(listener);
}

/** Grows by one with each language loaded (a snapshot for views that re-render on it). */
export const languagesLoaded = (): number => loadCount;

export function dateLocaleOf(language: string): string {
  return LANGUAGES.find((l) => l.code === language)?.dateLocale ?? 'en-US';
}

export type TranslateParams = Readonly<Record<string, unknown>>;
export type Translate = (key: string, params?: TranslateParams) => string;

const own = (d: Dictionary, key: string) => Object.prototype.hasOwnProperty.call(d, key);

const EMPTY: Dictionary = {};

/**
 * The text for a key: the language's, else the Japanese one, else the key itself. Only
 * loaded languages count; a language still loading reads as its fallback.
 */
export function translate(language: string, key: string, params?: TranslateParams): string {
  const ja = loaded.ja ?? EMPTY;
  const dictionary = (isLanguageCode(language) ? loaded[language] : undefined) ?? ja;
  const plural = params === undefined ? undefined : pluralKey(dictionary, language, key, params);
  const text = plural !== undefined ? dictionary[plural]! : own(dictionary, key) ? dictionary[key] : own(ja, key) ? ja[key] : key;
  if (params === undefined) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const v = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return v === undefined || v === null ? whole : String(v);
  });
}

/** Separates a key from the plural category of one of its forms ("trash.count#one"). */
export const PLURAL_SEPARATOR = '#';
const pluralRules = new Map<string, Intl.PluralRules>();

/**
 * The key of the form a count asks for, when the language has one: a text whose count
 * (`count`, else `n`) needs another word form ("1 item" beside "{count} items") is kept under
 * the key followed by "#" and the count's plural category. Languages without such forms, and
 * texts that read the same for every count, keep only the plain key.
 */
function pluralKey(dictionary: Dictionary, language: string, key: string, params: TranslateParams): string | undefined {
  const count = typeof params.count === 'number' ? params.count : typeof params.n === 'number' ? params.n : undefined;
  if (count === undefined || !Number.isFinite(count)) return undefined;
  const locale = dateLocaleOf(language);
  let rules = pluralRules.get(locale);
  if (!rules) {
    rules = new Intl.PluralRules(locale);
    pluralRules.set(locale, rules);
  }
  const form = `${key}${PLURAL_SEPARATOR}${rules.select(count)}`;
  return own(dictionary, form) ? form : undefined;
}

export function getTranslator(language: string): Translate {
  return (key, params) => translate(language, key, params);
}

/** Relative time through the catalogue's `time.*` keys, past a week the date; the text as given when unreadable. */
export function timeAgo(iso: string, language: string, now: number = Date.now()): string {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return iso;
  const s = Math.floor((now - t) / 1000);
  if (s < 60) return translate(language, 'time.just_now');
  if (s < 3600) return translate(language, 'time.minutes_ago', { n: Math.floor(s / 60) });
  if (s < 86400) return translate(language, 'time.hours_ago', { n: Math.floor(s / 3600) });
  const d = Math.floor(s / 86400);
  if (d === 1) return translate(language, 'time.yesterday');
  if (d < 7) return translate(language, 'time.days_ago', { n: d });
  return localDate(t);
}

/**
 * The remaining-time or elapsed-time text of a progress display, or null when none is shown:
 * remaining while items are left; once all are done, the time spent finishing since the last
 * item was done (`finishedAt`), from 2 s on, so that a long final step does not look stuck.
 */
export function progressTimeText(
  language: string,
  p: { done: number; total: number; startedAt: number; finishedAt?: number | null; now: number },
): string | null {
  if (p.total > 0 && p.done > 0 && p.done < p.total) {
    const remaining = ((p.now - p.startedAt) / p.done) * (p.total - p.done);
    const secs = remaining / 1000;
    return secs < 60
      ? translate(language, 'common.eta_seconds', { n: Math.ceil(secs) })
      : translate(language, 'common.eta_minutes', { n: Math.ceil(secs / 60) });
  }
  if (p.total > 0 && p.done >= p.total && p.finishedAt !== undefined && p.finishedAt !== null) {
    const elapsed = (p.now - p.finishedAt) / 1000;
    if (elapsed < 2) return null;
    return elapsed < 60
      ? translate(language, 'common.elapsed_seconds', { n: Math.floor(elapsed) })
      : translate(language, 'common.elapsed_minutes', { n: Math.floor(elapsed / 60) });
  }
  return null;
}
