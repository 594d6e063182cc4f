// What the unlock dialog shows for each failure, and the back end's unlock messages in the
// window's language.

import { beforeAll, describe, expect, it } from 'vitest';
import { LANGUAGE_CODES, getTranslator, loadLanguage } from '../../i18n/translator';
import { shownText } from '../../i18n/shownText';
import { KeyWrapCandidateRejectedError } from '../../vault/keyWrap';
import { KEY_ATTACH_FAILED, KEY_ATTACH_FAILED_SHORT } from '../../vault/keyActions';
import { KeyWrapSupersededError, WRONG_PASSWORD, WRONG_RECOVERY_KEY } from '../../vault/unlock';
import { unlockErrorMessage, type UnlockTab } from '../../vault/UnlockDialog';

describe('unlock failure texts', () => {
  beforeAll(async () => {
    for (const code of LANGUAGE_CODES) await loadLanguage(code);
  });

  it('maps each failure to its message and the button it offers', () => {
    const t = getTranslator('en');
    const cases: [string, unknown, UnlockTab, string, string | undefined][] = [
      ['superseded recovery key', new KeyWrapSupersededError('recovery', true), 'recovery', 'unlock.superseded_recovery_escape', 'escape'],
      ['superseded password', new KeyWrapSupersededError('password', false), 'password', 'unlock.superseded_password', undefined],
      ['older password wrap', new KeyWrapCandidateRejectedError('older', 'password'), 'password', 'unlock.err_older_password', undefined],
      [
        'diverged recovery wrap',
        new KeyWrapCandidateRejectedError('diverged', 'recovery'),
        'recovery',
        'unlock.err_diverged_recovery',
        undefined,
      ],
      [
        'parameters out of range, password tab',
        new Error('notebook_kdf_params_out_of_range'),
        'password',
        'unlock.err_kdf_params_out_of_range',
        'recovery-tab',
      ],
      [
        'parameters out of range, recovery tab',
        'notebook_kdf_params_out_of_range',
        'recovery',
        'unlock.err_kdf_params_out_of_range',
        undefined,
      ],
      ['key mismatch', new Error('notebook_key_mismatch'), 'password', 'unlock.err_key_mismatch', undefined],
      ['pin limit', 'notebook_key_pin_limit', 'recovery', 'unlock.err_key_pin_limit', undefined],
    ];
    for (const [name, err, tab, key, offer] of cases)
      expect(unlockErrorMessage(err, tab, 'Book', t), name).toEqual({ text: t(key, { name: 'Book' }), offer });
    // A code only contained in a longer text, and the back end's own words, are shown as they are.
    expect(unlockErrorMessage(new Error('x notebook_key_mismatch'), 'password', 'Book', t)).toEqual({ text: 'x notebook_key_mismatch' });
    expect(unlockErrorMessage(new Error(WRONG_PASSWORD), 'password', 'Book', t)).toEqual({ text: WRONG_PASSWORD });
  });

  it('shows the Japanese unlock messages in every language', () => {
    const made = [
      WRONG_PASSWORD,
      WRONG_RECOVERY_KEY,
      'リカバリーキーの形式が正しくありません',
      'リカバリーキーは32バイトである必要があります',
      '検証に失敗しました。データが破損している可能性があります',
      KEY_ATTACH_FAILED,
      KEY_ATTACH_FAILED_SHORT,
      new KeyWrapSupersededError('password', false).message,
      new KeyWrapCandidateRejectedError('older', 'password').message,
    ];
    const cjk = /[\u3040-\u30ff\u3400-\u9fff\uff00-\uffef]/;
    for (const text of made) {
      expect(shownText('ja', text)).toBe(text);
      for (const lang of LANGUAGE_CODES.filter((l) => l !== 'ja')) expect(shownText(lang, text), `${lang}: ${text}`).not.toMatch(cjk);
    }
    expect(shownText('en', WRONG_PASSWORD)).toBe('The password is incorrect');
  });
});
