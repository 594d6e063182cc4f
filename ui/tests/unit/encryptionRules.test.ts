// The rules of the encryption forms: the set-up form's checks in their order, the space a
// conversion needs, the disguise extension, the password-change hints, and what a failed
// password change reads.

import { beforeAll, describe, expect, it } from 'vitest';
import { LANGUAGE_CODES, getTranslator, loadLanguage } from '../../i18n/translator';
import { shownText } from '../../i18n/shownText';
import {
  DISGUISE_EXTENSIONS,
  WRONG_CURRENT_PASSWORD,
  canSubmitPasswordChange,
  conversionSpaceShortfall,
  drawDisguiseExtension,
  exampleStoredName,
  localDateText,
  passwordChangeFailureText,
  passwordChangeHints,
  missingSetupField,
  setupFormError,
} from '../../vault/encryptionRules';
import { driveQuestion } from '../../vault/driveQuestions';
import { KeyWrapCandidateRejectedError } from '../../vault/keyWrap';
import { NotebookInfoChangedError } from '../../vault/notebookInfo';

const MiB = 1024 * 1024;

describe('encryption form rules', () => {
  beforeAll(async () => {
    for (const code of LANGUAGE_CODES) await loadLanguage(code);
  });

  it('checks the set-up form in order: length, then confirmation, then mask name', () => {
    const cases: [string, string, string, string, string | null][] = [
      ['7 characters, before the confirmation is compared', '1234567', 'different', '', 'enc.err_pw_short'],
      ['7 characters with everything else right', 'abcdefg', 'abcdefg', 'Mask', 'enc.err_pw_short'],
      ['8 characters are enough', 'abcdefgh', 'abcdefgh', 'Mask', null],
      ['a differing confirmation, before the mask name', 'abcdefgh', 'abcdefgX', '', 'enc.err_pw_mismatch'],
      ['a blank mask name', 'abcdefgh', 'abcdefgh', '', 'enc.err_mask_required'],
      ['a mask name of spaces only', 'abcdefgh', 'abcdefgh', '   ', 'enc.err_mask_required'],
      ['length is counted as text length', 'パスワード八文字', 'パスワード八文字', '日記', null],
    ];
    for (const [name, password, confirmation, maskName, want] of cases)
      expect(setupFormError({ password, confirmation, maskName }), name).toBe(want);
  });

  it('names the first empty field, which keeps the set-up button disabled', () => {
    const cases: [string, string, string, ReturnType<typeof missingSetupField>][] = [
      ['', '', '', 'enc.missing_password'],
      ['', 'pw123456', 'Recipes', 'enc.missing_password'],
      ['pw', '', 'Recipes', 'enc.missing_pw_confirm'],
      ['pw', 'other', '', 'enc.missing_mask_name'],
      // A short or different password is the submit's refusal, not a missing field.
      ['pw', 'other', ' ', null],
    ];
    for (const [password, confirmation, maskName, want] of cases)
      expect(missingSetupField({ password, confirmation, maskName }), `${password}|${confirmation}|${maskName}`).toBe(want);
  });

  it('refuses a conversion whose copy (size × 1.5, rounded down) does not fit, with the exact text', () => {
    const refused = conversionSpaceShortfall(1000 * MiB, 1400 * MiB);
    expect(refused?.message).toBe('空き容量が不足しています。必要: 約1500MB / 空き: 1400MB');
    expect(shownText('en', refused!.message)).toBe('Not enough free space. Needed: about 1500 MB / free: 1400 MB');
    for (const lang of LANGUAGE_CODES.filter((l) => l !== 'ja'))
      expect(shownText(lang, refused!.message), lang).not.toMatch(/[\u3040-\u30ff\u3400-\u9fff]/);
    expect(conversionSpaceShortfall(1000 * MiB, 1500 * MiB)).toBeNull();
    // 3 bytes need 4 (4.5 rounded down): 4 free is enough, 3 is not.
    expect(conversionSpaceShortfall(3, 4)).toBeNull();
    expect(conversionSpaceShortfall(3, 3)).not.toBeNull();
  });

  it('draws one of the three disguise extensions and shows an eight-hex-digit example name', () => {
    const seen = new Set(Array.from({ length: 200 }, drawDisguiseExtension));
    expect([...seen].sort()).toEqual([...DISGUISE_EXTENSIONS].sort());
    expect(exampleStoredName('.log')).toMatch(/^[0-9a-f]{8}\.log$/);
    expect(exampleStoredName('')).toMatch(/^[0-9a-f]{8}$/);
  });

  it('hints at a short new password and a differing confirmation, and submits only a complete form', () => {
    const cases: [string, string, string, string[], boolean][] = [
      ['', '', '', [], false],
      ['old', 'a', '', ['password_change.too_short'], false],
      ['old', 'abcdefg', 'abcdefg', ['password_change.too_short'], false],
      ['old', 'abcdefgh', 'abcdefgX', ['password_change.mismatch'], false],
      ['', 'abcdefgh', 'abcdefgh', [], false],
      ['old', 'abcdefgh', 'abcdefgh', [], true],
    ];
    for (const [current, next, confirmation, hints, ok] of cases) {
      expect(passwordChangeHints(next, confirmation), `${next}/${confirmation}`).toEqual(hints);
      expect(canSubmitPasswordChange(current, next, confirmation), `${current}/${next}/${confirmation}`).toBe(ok);
    }
  });

  it("reads a failed password change as a wrong password only for the back end's own answer", () => {
    const t = getTranslator('en');
    const argumentError = 'command change_notebook_password missing required key newPassword';
    const cases: [string, unknown, string][] = [
      ["the back end's wrong current password", WRONG_CURRENT_PASSWORD, t('password_change.wrong_password')],
      ['the same inside an Error', new Error(WRONG_CURRENT_PASSWORD), t('password_change.wrong_password')],
      ['an argument error naming newPassword', argumentError, `${t('password_change.unknown_error')}: ${argumentError}`],
      ['another text holding "password"', 'Invalid PASSWORD wrap', `${t('password_change.unknown_error')}: Invalid PASSWORD wrap`],
      ['parameters out of range', 'notebook_kdf_params_out_of_range', t('password_change.err_kdf_params_out_of_range', { name: 'Book' })],
      ['an older copy opened', new KeyWrapCandidateRejectedError('older', 'password'), t('password_change.err_older')],
      ['a diverged copy opened', new KeyWrapCandidateRejectedError('diverged', 'password'), t('password_change.err_diverged')],
      [
        'the newest copy could not be written back',
        new KeyWrapCandidateRejectedError('reopen', 'password'),
        t('password_change.err_reopen'),
      ],
      ['the settings file changed meanwhile', new NotebookInfoChangedError(), t('password_change.retry_changed')],
      ['an empty failure', '', t('password_change.unknown_error')],
    ];
    for (const [name, err, want] of cases) expect(passwordChangeFailureText(err, t, 'Book'), name).toBe(want);
  });

  it("asks the drive question of the operation, warning about encrypting files with the operation's own button", () => {
    const t = getTranslator('en');
    expect(driveQuestion(t, 'encryption', 'winfsp-mounted')).toEqual({
      message: t('app.encryption_open_files_warning'),
      title: t('app.encryption_open_files_warning_title'),
      ok: t('app.encryption_open_files_warning_force'),
      cancel: t('common.cancel'),
    });
    expect(driveQuestion(t, 'lock', 'encrypting')).toEqual({
      message: t('app.encrypting_in_progress_warning'),
      title: t('app.encrypting_in_progress_title'),
      ok: t('app.lock_open_files_warning_force'),
      cancel: t('common.cancel'),
    });
    expect(driveQuestion(t, 'delete', 'open-handles').ok).toBe(t('app.delete_notebook_open_files_warning_force'));
  });

  it('writes the trash label date as year-month-day with two-digit month and day', () => {
    expect(localDateText(new Date(2026, 0, 5, 23, 59))).toBe('2026-01-05');
    expect(localDateText(new Date(2025, 10, 30))).toBe('2025-11-30');
  });
});
