// The sentence a stopped conversion shows, as a table over the reasons, the stopping issues and
// the failed final renames, in English and in Japanese.

import { beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage } from '../../i18n/translator';
import { reasonOfKind, runFailure } from '../../storage/conversionFailure';
import { gateIssue, PreservationAbortedError, PreservationGateError, type PreservationDirection } from '../../storage/conversionIssues';
import { preservationFailureMessage } from '../../storage/conversionMessages';

const KEPT = 'The notes, resources, and settings in the original notebook have not been changed.';
const aborted = (action: string, reason: string) => `The operation "${action}" was cancelled (${reason}). ${KEPT}`;

beforeAll(async () => {
  await loadLanguage('en');
  await loadLanguage('ja');
});

describe('the message of a stopped conversion', () => {
  it.each<[string, string]>([
    ['notebook_locked', 'the notebook was locked'],
    ['source_changed_since_plan', 'the original notebook changed during the operation'],
    ['heartbeat_stale', 'the operation stopped responding'],
    ['session_too_long', 'the operation took too long'],
    ['winfsp_mounted', 'a note of this notebook is mounted on the virtual drive'],
    ['path_too_long', 'a file path is too long'],
    ['lease_lost', 'the operation lost its hold on the notebook'],
    ['hold_not_acked', 'another window did not respond'],
    ['decrypt_failed', 'the data could not be read or written'],
    ['finalize_failed', 'the new notebook could not be moved into place'],
    ['final_name_exists', 'a folder with the same name already exists'],
    ['non_consentable_issue', 'a problem was found that cannot be skipped'],
    ['cancelled', 'you cancelled it'],
    ['staging_verify_failed', 'the new copy could not be verified'],
    ['staging_unexpected_file', 'the new copy contains an unexpected file'],
    ['read_failed_retry', 'something could not be read for the moment; please try again'],
    ['some_new_reason', 'some_new_reason'],
  ])('reason %s', (reason, words) => {
    expect(preservationFailureMessage('setup', new PreservationAbortedError(reason), 'en')).toBe(aborted('Encryption', words));
  });

  it.each<[string, string, string]>([
    [
      'a rename that ran out of retries while a file was in use',
      'rename_retries:5',
      'files are in use by another app, such as a sync app [F-rename5]',
    ],
    ['a rename refused as a sharing violation', 'rename_retries:32', 'files are in use by another app, such as a sync app [F-rename32]'],
    ['a rename refused as a lock violation', 'rename_retries:33', 'files are in use by another app, such as a sync app [F-rename33]'],
    [
      'a rename that ran out of retries for another cause',
      'rename_retries:2',
      'the new notebook could not be moved into place [F-rename2]',
    ],
    ['another rename error with its number', 'rename_other:18', 'the new notebook could not be moved into place [F-rename-other18]'],
    ['another rename error without a number', 'rename_other:na', 'the new notebook could not be moved into place [F-rename-other]'],
    ['a staging copy that was not ready', 'not_ready:wal', 'the new notebook could not be moved into place [F-ready-wal]'],
    ['a session that ended before the rename', 'abort:lease_lost', 'the new notebook could not be moved into place [F-abort-lease_lost]'],
    ['an unverified result', 'unverified', 'the new notebook could not be moved into place [F-verify]'],
  ])('%s', (_name, detail, words) => {
    expect(preservationFailureMessage('remove', runFailure('finalize-failed', '/v/.pvstage_x', detail), 'en')).toBe(
      aborted('Encryption removal', words),
    );
  });

  it('a final name taken by another folder carries its code too', () => {
    expect(preservationFailureMessage('rebuild', runFailure('final-name-exists', '/v/.pvstage_x', 'other'), 'en')).toBe(
      aborted('Encryption rebuild', 'a folder with the same name already exists [F-other]'),
    );
  });

  it('a failure that is not a rename carries no code, whatever its detail', () => {
    expect(preservationFailureMessage('setup', runFailure('path-too-long', 'n1/x', 'staging:300'), 'en')).toBe(
      aborted('Encryption', 'a file path is too long'),
    );
  });

  it.each<[PreservationDirection, string]>([
    [
      'setup',
      'At the last step of encryption, it could not be confirmed whether it finished. Please check the notebook list. If the new encrypted notebook is there, show and save its recovery key from "Recovery Key". The original notebook has not been changed.',
    ],
    [
      'remove',
      'At the last step of removing the encryption, it could not be confirmed whether it finished. Please check the notebook list. The original encrypted notebook has not been changed, and its password and "Recovery Key" still work.',
    ],
    [
      'rebuild',
      'At the last step of rebuilding the encryption, it could not be confirmed whether it finished. Please check the notebook list. If the new notebook is there, show and save its new recovery key from "Recovery Key". The original notebook has not been changed.',
    ],
  ])('an unconfirmed final rename of %s', (direction, text) => {
    expect(preservationFailureMessage(direction, runFailure('finalize-ambiguous', '/v/.pvstage_x', 'other'), 'en')).toBe(text);
  });

  it.each<[string, string]>([
    [
      'source-db-missing',
      '"Encryption" cannot start because the notebook\'s database (notes.db) could not be found. Please try again after syncing has finished.',
    ],
    [
      'source-future-schema',
      '"Encryption" is not possible because this notebook was updated by a newer version of the app. Please update the app to the latest version.',
    ],
    [
      'legacy-folios-unmigrated',
      '"Encryption" is not possible because folios in the old format have not been migrated yet. Open the notebook, wait a moment, then try again.',
    ],
    [
      'facet-definitions-unmigrated',
      '"Encryption" is not possible because facet definitions in the old format have not been migrated yet. Open the notebook, wait a moment, then try again.',
    ],
    [
      'notebookinfo-unreadable',
      '"Encryption" is not possible because the notebook\'s settings file (.notebookinfo) could not be read. Please try again after syncing has finished.',
    ],
    [
      'unsafe-resource-path',
      '"Encryption" is not possible because the resource folder name "shard_0001/n1" cannot be handled safely. Rename the folder in the Resources tab, then try again.',
    ],
  ])('the stopping issue %s', (kind, text) => {
    expect(reasonOfKind(kind)).toBe('non_consentable_issue');
    expect(
      preservationFailureMessage('setup', new PreservationAbortedError('non_consentable_issue', [gateIssue(kind, 'shard_0001/n1')]), 'en'),
    ).toBe(text);
  });

  it('a stopping issue without a sentence of its own falls back to the reason', () => {
    const err = new PreservationAbortedError('non_consentable_issue', [gateIssue('something-else', 'x')]);
    expect(preservationFailureMessage('setup', err, 'en')).toBe(aborted('Encryption', 'a problem was found that cannot be skipped'));
  });

  it('any other error is a failure with its message, put into the language', () => {
    expect(preservationFailureMessage('remove', new Error('disk full'), 'en')).toBe(
      `The operation "Encryption removal" failed. ${KEPT} (disk full)`,
    );
    expect(preservationFailureMessage('setup', 'plain text', 'en')).toBe(`The operation "Encryption" failed. ${KEPT} (plain text)`);
    expect(preservationFailureMessage('setup', new PreservationGateError([], 'f'), 'en')).toContain('(PRESERVATION_GATE)');
  });

  it('the Japanese window reads the Japanese sentences', () => {
    expect(preservationFailureMessage('setup', runFailure('finalize-failed', '/v/s', 'rename_retries:5'), 'ja')).toBe(
      '「暗号化」を中止しました（ファイルがほかのアプリ（同期ソフトなど）で使用されています [F-rename5]）。元のノートブックのノート、リソース、設定は変更されていません。',
    );
    expect(preservationFailureMessage('remove', new Error('x'), 'ja')).toBe(
      '「暗号化の解除」に失敗しました。元のノートブックのノート、リソース、設定は変更されていません。（x）',
    );
  });
});
