import { beforeAll, describe, expect, it } from 'vitest';
import { LANGUAGE_CODES, loadLanguage, loadedDictionary, progressTimeText, timeAgo, translate, type Dictionary } from '../../frame/i18n/translator';
import { CATALOGUE_KEYS, JA_EN_ONLY_KEYS } from '../../frame/i18n/keys';

const CATALOGUE: Record<string, Dictionary> = {};

describe('message catalogue', () => {
  beforeAll(async () => {
    for (const code of LANGUAGE_CODES) {
      await loadLanguage(code);
      CATALOGUE[code] = loadedDictionary(code)!;
    }
  });

  it('holds only known keys, and texts keep the placeholders of the Japanese text', () => {
    const known = new Set<string>(CATALOGUE_KEYS);
    for (const [lang, dict] of Object.entries(CATALOGUE)) {
      for (const [key, text] of Object.entries(dict)) {
        expect(known.has(key), `${lang} ${key}`).toBe(true);
        const ja = CATALOGUE.ja[key];
        if (ja === undefined) continue;
        const names = (t: string) => [...new Set(t.match(/\{[A-Za-z0-9_]+\}/g) ?? [])].sort();
        expect(names(text), `${lang} ${key}`).toEqual(names(ja));
      }
    }
  });

  it('has a text for every key in Japanese and English, and in the other languages for all but the two-language keys', () => {
    // Keys given in two languages only may gain translations later; they are not required.
    const optional = new Set<string>(JA_EN_ONLY_KEYS);
    for (const [lang, dict] of Object.entries(CATALOGUE)) {
      const expected = lang === 'ja' || lang === 'en' ? CATALOGUE_KEYS : CATALOGUE_KEYS.filter((k) => !optional.has(k));
      const missing = expected.filter((k) => !Object.prototype.hasOwnProperty.call(dict, k) || dict[k] === '');
      expect(missing, lang).toEqual([]);
    }
    expect(new Set(CATALOGUE_KEYS).size).toBe(CATALOGUE_KEYS.length);
  });

  it('falls back to Japanese, then to the key, and fills placeholders', () => {
    expect(translate('xx', 'common.cancel')).toBe('キャンセル');
    expect(translate('de', 'no.such_key')).toBe('no.such_key');
    // A key the language lacks reads as its Japanese text.
    const lacking = CATALOGUE_KEYS.find((k) => !Object.prototype.hasOwnProperty.call(CATALOGUE.de, k));
    if (lacking) expect(translate('de', lacking)).toBe(CATALOGUE.ja[lacking]);
    expect(translate('en', 'common.item_count')).toBe('{count} files');
    expect(translate('en', 'common.item_count', {})).toBe('{count} files');
    expect(translate('en', 'common.item_count', { count: null })).toBe('{count} files');
    expect(translate('fr', 'common.item_count_of', { current: 2, total: 5 })).toBe('2 / 5 fichiers');
  });

  it('says relative times and progress estimates', () => {
    const now = Date.parse('2026-01-31T12:00:00Z');
    expect(timeAgo('2026-01-31T09:00:00Z', 'en', now)).toBe('3h ago');
    expect(timeAgo('2026-01-30T11:00:00Z', 'ja', now)).toBe('昨日');
    expect(timeAgo('junk', 'en', now)).toBe('junk');
    expect(progressTimeText('en', { done: 1, total: 3, startedAt: now - 10_000, now })).toBe('About 20s left');
    // Once everything is done, the clock restarts at the moment the last item finished.
    expect(progressTimeText('en', { done: 3, total: 3, startedAt: now - 600_000, finishedAt: now - 1_000, now })).toBeNull();
    expect(progressTimeText('en', { done: 3, total: 3, startedAt: now - 600_000, finishedAt: now - 2_000, now })).toBe('2s elapsed');
    expect(progressTimeText('en', { done: 3, total: 3, startedAt: now - 600_000, finishedAt: now - 125_000, now })).toBe('2min elapsed');
    expect(progressTimeText('en', { done: 3, total: 3, startedAt: now - 600_000, now })).toBeNull();
  });
});
