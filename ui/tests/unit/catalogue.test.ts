import { beforeAll, describe, expect, it } from 'vitest';
import {
  LANGUAGE_CODES,
  PLURAL_SEPARATOR,
  dateLocaleOf,
  loadLanguage,
  loadedDictionary,
  progressTimeText,
  timeAgo,
  translate,
  type Dictionary,
} from '../../i18n/translator';
import { CATALOGUE_KEYS } from '../../i18n/keys';
import { shownText } from '../../i18n/shownText';
import { NEW_NOTE_FOLIO_MISSING } from '../../frame/layout/mainWindowView';
import { MOVE_OTHER_NOTEBOOK, OPERATION, REASON_TEXT, stopText } from '../../organise/folioMembership';
import { ADD_OTHER_NOTEBOOK, FOLIO_MISSING, REMOVE_OTHER_NOTEBOOK, TARGET_AMBIGUOUS, TARGET_NOT_FOUND } from '../../organise/actions';
import { PIN_FAILED_TEXT, PIN_FOLIO_MISSING_TEXT } from '../../organise/pins';
import { DIARY_FAILED } from '../../organise/diaryActions';
import { LABEL_TARGET_AMBIGUOUS, LABEL_TARGET_MISSING } from '../../organise/diaryEntryOps';
import { DATE_AFTER_POST_FAILED } from '../../organise/diaryPost';
import {
  CREATE_FAILED_TEXT,
  DELETE_FAILED_TEXT,
  DELETE_SAVE_FAILED_TEXT,
  DUPLICATE_FAILED_TEXT,
  DUPLICATE_FOLIOS_PARTIAL_TEXT,
  SELECT_NOTEBOOK_TEXT,
} from '../../storage/noteActions';
import { NotEnoughSpace, NotePathTooLong } from '../../storage/noteBodies';
import { SAVE_FAILED_TEXT } from '../../storage/save';
import { FOLDER_NOT_EMPTY_TEXT, INVALID_FOLDER_NAME_TEXT } from '../../storage/resourceFolders';
import { LOAD_FAILED_PREFIX } from '../../client/notebookSelection';
import { VALIDATION_FAILED } from '../../vault/noteMigrations';
import { checkPathLength } from '../../client/helpers';
import { NoteScopeAbortedError, NoteinfoRebuildFailedError, formatOperationError } from '../../client/errors';
import { NotebookInfoChangedError, NotebookInfoReadError } from '../../vault/notebookInfo';
import { PinsUnreadableError } from '../../client/notebookPins';
import { DATES_SAVE_FAILED, FACET_VALUE_SAVE_FAILED, SPACING_SAVE_FAILED } from '../../features/noteInfoActions';
import { ConversionSpaceError } from '../../vault/encryptionRules';
import { NOT_UNLOCKED } from '../../vault/encryptionSetup';
import {
  ENCRYPTION_INFO_MISSING,
  NOTEBOOK_BUSY,
  RECOVERY_NOT_SAVED,
  RECOVERY_TARGET_GONE,
  VAULT_NOT_INITIALISED,
} from '../../vault/keyChanges';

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
      const categories = new Set<string>(new Intl.PluralRules(dateLocaleOf(lang)).resolvedOptions().pluralCategories);
      for (const [fullKey, text] of Object.entries(dict)) {
        // A plural form ("key#one") belongs to a known key, in a category the language has.
        const [key, form] = fullKey.split(PLURAL_SEPARATOR) as [string, string | undefined];
        expect(known.has(key), `${lang} ${fullKey}`).toBe(true);
        if (form !== undefined) expect(categories.has(form) && form !== 'other', `${lang} ${fullKey}`).toBe(true);
        const ja = CATALOGUE.ja[key];
        if (ja === undefined) continue;
        const names = (t: string) => [...new Set(t.match(/\{[A-Za-z0-9_]+\}/g) ?? [])].sort();
        expect(names(text), `${lang} ${key}`).toEqual(names(ja));
      }
    }
  });

  it('has a text for every key in every language', () => {
    for (const [lang, dict] of Object.entries(CATALOGUE)) {
      const missing = CATALOGUE_KEYS.filter((k) => !Object.prototype.hasOwnProperty.call(dict, k) || dict[k] === '');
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

  it('takes the word form a count asks for, where the language has one', () => {
    const cases: [string, string, Record<string, unknown>, string][] = [
      ['en', 'trash.count', { count: 1 }, '1 item'],
      ['en', 'trash.count', { count: 0 }, '0 items'],
      ['en', 'trash.count', { count: 2 }, '2 items'],
      ['en', 'export.done_message', { n: 1 }, 'Exported 1 note'],
      // A count given as text is not a number to choose by.
      ['en', 'trash.count', { count: '1' }, '1 items'],
      ['fr', 'trash.count', { count: 0 }, '0 élément'],
      ['de', 'trash.count', { count: 1 }, '1 Element'],
      ['de', 'trash.count', { count: 1.5 }, '1.5 Elemente'],
      ['ja', 'trash.count', { count: 1 }, translate('ja', 'trash.count', { count: 1 })],
    ];
    for (const [lang, key, params, text] of cases)
      expect(translate(lang, key, params), `${lang} ${key} ${JSON.stringify(params)}`).toBe(text);
    expect(translate('ja', 'trash.count', { count: 1 })).not.toContain('item');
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

  it("shows the Japanese texts the code makes in the window's language, part by part, and leaves unknown ones as they are", () => {
    const made = [
      SELECT_NOTEBOOK_TEXT,
      CREATE_FAILED_TEXT,
      DUPLICATE_FAILED_TEXT,
      DUPLICATE_FOLIOS_PARTIAL_TEXT,
      DELETE_SAVE_FAILED_TEXT,
      `${DELETE_FAILED_TEXT}: disk full`,
      SAVE_FAILED_TEXT,
      formatOperationError(new NoteinfoRebuildFailedError('tight'), SPACING_SAVE_FAILED, ''),
      `${DATES_SAVE_FAILED}: note not found`,
      FACET_VALUE_SAVE_FAILED,
      NEW_NOTE_FOLIO_MISSING,
      MOVE_OTHER_NOTEBOOK,
      ADD_OTHER_NOTEBOOK,
      REMOVE_OTHER_NOTEBOOK,
      TARGET_AMBIGUOUS,
      TARGET_NOT_FOUND,
      FOLIO_MISSING,
      PIN_FOLIO_MISSING_TEXT,
      `${PIN_FAILED_TEXT}: ${new PinsUnreadableError().message}`,
      INVALID_FOLDER_NAME_TEXT,
      FOLDER_NOT_EMPTY_TEXT,
      `${LOAD_FAILED_PREFIX}notes_db_missing: reason=x`,
      VALIDATION_FAILED,
      `${VALIDATION_FAILED}（0件）`,
      checkPathLength('x'.repeat(300))!,
      new NotePathTooLong(321).message,
      new NotEnoughSpace(12, 3).message,
      formatOperationError(new NoteScopeAbortedError('ambiguous_notebook', 'n', 'b'), CREATE_FAILED_TEXT, 'x'),
      formatOperationError(new NotebookInfoReadError(), 'ノートブックの更新に失敗しました', 'x'),
      `ノートブックの作成に失敗しました: ${new NotebookInfoChangedError().message}`,
      `ノートブックの削除に失敗しました: 安全ガード: Vault外のパスを削除しようとしました: /elsewhere/x`,
      // A reason ending like a pattern is still read as its own part.
      `${CREATE_FAILED_TEXT}: ${DUPLICATE_FAILED_TEXT}`,
      'Vaultフォルダの読み込みに失敗しました: permission denied',
      'Vaultの読み込みに失敗しました: Vaultフォルダが設定されていません',
      ...Object.keys(REASON_TEXT).flatMap((r) => Object.values(OPERATION).map((op) => stopText(r, op))),
      stopText('other', OPERATION.move),
      ...Object.values(OPERATION).map((op) => `${op}に失敗しました: x`),
      ...Object.values(DIARY_FAILED),
      LABEL_TARGET_MISSING,
      LABEL_TARGET_AMBIGUOUS,
      DATE_AFTER_POST_FAILED,
      new ConversionSpaceError(1500, 1400).message,
      NOT_UNLOCKED,
      VAULT_NOT_INITIALISED,
      ENCRYPTION_INFO_MISSING,
      NOTEBOOK_BUSY,
      RECOVERY_TARGET_GONE,
      RECOVERY_NOT_SAVED,
    ];
    const cjk = /[\u3040-\u30ff\u3400-\u9fff\uff00-\uffef]/;
    for (const text of made) {
      expect(shownText('ja', text)).toBe(text);
      for (const lang of LANGUAGE_CODES.filter((l) => l !== 'ja')) expect(shownText(lang, text), `${lang}: ${text}`).not.toMatch(cjk);
    }
    expect(shownText('en', `${DELETE_FAILED_TEXT}: disk full`)).toBe('Failed to delete the note: disk full');
    expect(shownText('en', DUPLICATE_FOLIOS_PARTIAL_TEXT)).toBe('Some folio memberships could not be carried over to the copy');
    expect(shownText('en', new NotEnoughSpace(12, 3).message)).toBe('Not enough free space to duplicate. Needed: about 12 MB / free: 3 MB');
    expect(shownText('en', `${CREATE_FAILED_TEXT}: ${DUPLICATE_FAILED_TEXT}`)).toBe(
      'Failed to create the note: Failed to duplicate the note',
    );
    expect(shownText('en', stopText('notebook_not_found', OPERATION.add))).toBe(
      'Adding to the folio was stopped part-way because the notebook could no longer be found (notes handled before the stop stay as they are)',
    );
    expect(shownText('de', 'ノートブックの削除に失敗しました: 安全ガード: Vault外のパスを削除しようとしました: /elsewhere/x')).toBe(
      'Das Notizbuch konnte nicht gelöscht werden: Schutzsperre: Löschen eines Pfads außerhalb des Tresors verweigert: /elsewhere/x',
    );
    expect(shownText('en', 'plain text: kept')).toBe('plain text: kept');
    expect(shownText('en', '知らない文')).toBe('知らない文');
  });
});
