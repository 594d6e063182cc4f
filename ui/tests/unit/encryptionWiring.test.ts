// How the main window retries a set-up the store refused: with `force` once the user agreed
// to the drive question, with the conversion's fingerprint once the user accepted its issues,
// never the same kind twice and never more than twice; a declined question ends quietly.

import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { getTranslator, loadLanguage } from '../../i18n/translator';
import type { ConsentRequest } from '../../vault/preservationConsent';
import { createAppStore } from '../../frame/store';
import { setWindowStore } from '../../state/store';
import { gateIssue, NOTE_BODY_SUBJECT, PreservationGateError } from '../../storage/conversionIssues';
import { conversionIssueCounts } from '../../vault/conversionCall';
import { encryptionDialogPorts, MAX_SETUP_RETRIES, removeEncryptionByHand, setEncryptionWiringPorts } from '../../vault/encryptionWiring';
import type { RemovalOptions } from '../../vault/encryptionRemoval';
import type { SetupOptions, SetupResult } from '../../vault/encryptionSetup';
import { NotebookLockBlockedError, setVaultLoadPorts, vaultLoadPorts } from '../../vault/loadPorts';
import { mainKeyVaultPorts } from '../../vault/keyActions';
import { plugQuietVaultLoadPorts } from '../vaultPortsStub';
import { quietStorePorts, recordCalls } from './recordingBridge';

const NB = 'nbWire01';
const RESULT: SetupResult = {
  recovery_display_token: 'tok',
  newNotebookId: 'nbWire02',
  originalNotebookId: NB,
  unresolvedResourceCount: 0,
  pendingMirrorChanges: 0,
  leftoverFileCount: 0,
};
type Refusal = 'drive' | 'gate';
const refusal = (kind: Refusal) =>
  kind === 'drive'
    ? new NotebookLockBlockedError(NB, 'winfsp_mounted')
    : new PreservationGateError([gateIssue('orphan-folder', 'x')], 'fp-1');

describe('the set-up retries of the main window', () => {
  beforeAll(() => loadLanguage('en'));
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, Refusal[], { drive?: boolean; consent?: boolean }, string, Partial<SetupOptions>[]]>([
    ['a drive refusal, then done', ['drive'], {}, 'result', [{}, { force: true }]],
    ['a consent refusal, then done', ['gate'], {}, 'result', [{}, { acceptedFingerprint: 'fp-1' }]],
    [
      'both kinds once each, then done',
      ['drive', 'gate'],
      {},
      'result',
      [{}, { force: true }, { force: true, acceptedFingerprint: 'fp-1' }],
    ],
    ['the same kind twice gives up', ['drive', 'drive'], {}, 'thrown', [{}, { force: true }]],
    [
      'a third refusal gives up',
      ['gate', 'drive', 'gate'],
      {},
      'thrown',
      [{}, { acceptedFingerprint: 'fp-1' }, { acceptedFingerprint: 'fp-1', force: true }],
    ],
    ['a declined drive question ends quietly', ['drive'], { drive: false }, 'declined', [{}]],
    ['refused issues end quietly', ['gate'], { consent: false }, 'declined', [{}]],
  ])('%s', async (_name, refusals, answers, outcome, seen) => {
    recordCalls(() => []);
    const store = createAppStore(quietStorePorts, null);
    setWindowStore(store);
    const tried: Partial<SetupOptions>[] = [];
    const queue = [...refusals];
    store.setState({
      appLanguage: 'en',
      notebooks: [{ id: NB, name: 'Book', path: `/v/${NB}` } as never],
      setupEncryption: async (_id: string, _request: unknown, _progress: unknown, options: SetupOptions = {}) => {
        const { signal: _signal, ...rest } = options;
        tried.push(rest);
        const next = queue.shift();
        if (next) throw refusal(next);
        return RESULT;
      },
    });
    const consent = vi.fn(async (_request: ConsentRequest) => answers.consent ?? true);
    setEncryptionWiringPorts({
      ask: async () => answers.drive ?? true,
      closeWithSave: async () => true,
      openLabels: async () => [],
      requestConsent: consent,
    });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);

    const ports = encryptionDialogPorts(store, NB, 'setup', () => undefined);
    const got = await ports.submit({ password: 'pw123456', extension: '.dat', maskName: 'Mask', maskEmoji: '📓' }, {}).then(
      (r) => (r === RESULT ? 'result' : r),
      () => 'thrown',
    );
    expect(got).toBe(outcome);
    expect(tried).toEqual(seen);
    expect(tried.length - 1).toBeLessThanOrEqual(MAX_SETUP_RETRIES);
    expect(logged.mock.calls.map((c) => c[0])).toEqual(outcome === 'thrown' ? ['retried setupEncryption failed'] : []);
    if (refusals.includes('gate'))
      expect(consent.mock.calls[0]![0]).toMatchObject({
        direction: 'setup',
        notebook: { id: NB, path: `/v/${NB}` },
        issues: [{ kind: 'orphan-folder' }],
      });
  });
});

describe('the removal of encryption from the sidebar', () => {
  beforeAll(() => loadLanguage('en'));
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, (Refusal | 'other')[], { drive?: boolean; closed?: boolean }, Partial<RemovalOptions>[], string[], boolean]>([
    ['done at once, then the last step about the original', [], {}, [{}], [], true],
    ['the drive question, then forced', ['drive'], {}, [{}, { force: true }], [], true],
    [
      'both refusals lifted: three attempts',
      ['gate', 'drive'],
      {},
      [{}, { acceptedFingerprint: 'fp-1' }, { acceptedFingerprint: 'fp-1', force: true }],
      [],
      true,
    ],
    ['a failure of the first attempt', ['other'], {}, [{}], ['removeEncryption failed'], false],
    ['a failure after the forced attempt', ['drive', 'other'], {}, [{}, { force: true }], ['retried removeEncryption failed'], false],
    ['the same refusal again ends it', ['drive', 'drive'], {}, [{}, { force: true }], ['retried removeEncryption failed'], false],
    ['a declined question ends quietly', ['drive'], { drive: false }, [{}], [], false],
    ['windows that do not close stop it before the copy', [], { closed: false }, [], [], false],
  ])('%s', async (_name, refusals, answers, seen, logs, offered) => {
    recordCalls(() => []);
    const store = createAppStore(quietStorePorts, null);
    setWindowStore(store);
    const tried: Partial<RemovalOptions>[] = [];
    const queue = [...refusals];
    const view = { targets: [] as (string | null)[], progress: [] as unknown[], offers: [] as unknown[] };
    store.setState({
      appLanguage: 'en',
      notebooks: [{ id: NB, name: 'Book', maskName: 'Mask', path: `/v/${NB}`, encryption: {} } as never],
      removeEncryption: async (_id: string, onProgress?: (c: number, t: number) => void, options: RemovalOptions = {}) => {
        tried.push(options);
        const next = queue.shift();
        if (next === 'other') throw new Error('disk gone');
        if (next) throw refusal(next);
        onProgress?.(1, 2);
        return { originalNotebookId: NB, unresolvedResourceCount: 1, pendingMirrorChanges: 0, leftoverFileCount: 2 };
      },
    });
    setEncryptionWiringPorts({
      ask: async () => answers.drive ?? true,
      closeWithSave: async () => answers.closed ?? true,
      openLabels: async () => [],
      requestConsent: async () => true,
    });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await removeEncryptionByHand(store, NB, {
      setTarget: (id) => view.targets.push(id),
      setProgress: (p) => view.progress.push(p),
      offerDeleteOriginal: (name, finished) => view.offers.push({ name, finished }),
    });
    expect(tried).toEqual(seen);
    expect(logged.mock.calls.map((c) => c[0])).toEqual(logs);
    expect(view.targets).toEqual([NB, null]);
    expect(view.progress.at(-1)).toBeNull();
    expect(view.offers).toEqual(
      offered
        ? [
            {
              name: 'Book',
              finished: { originalNotebookId: NB, unresolvedResourceCount: 1, pendingMirrorChanges: 0, leftoverFileCount: 2 },
            },
          ]
        : [],
    );
    if (answers.closed === false)
      expect(store.getState().error).toBe(
        'Could not close other windows (compact view / note windows), so removing encryption was cancelled. Please save your edits and try again.',
      );
  });
});

describe('what a finished conversion asks about before the original is deleted', () => {
  const drift = (pending: number) => ({ dbReadFailed: false, state: 'ok', unknown: false, pending });
  it.each([
    ['nothing accepted', [], 0, { unresolvedResourceCount: 0, pendingMirrorChanges: 0, leftoverFileCount: 0 }],
    [
      'a missing resource and an unresolved reference',
      [gateIssue('missing-body', 'n1', { detail: 'a.png' }), gateIssue('unresolved-ref', 'n1')],
      0,
      { unresolvedResourceCount: 2, pendingMirrorChanges: 0, leftoverFileCount: 0 },
    ],
    [
      'a missing note body is no resource; its files are left over',
      [gateIssue('missing-body', 'n2', { subject: NOTE_BODY_SUBJECT, files: [{ relPath: 'n2/x' }] })],
      0,
      { unresolvedResourceCount: 0, pendingMirrorChanges: 0, leftoverFileCount: 1 },
    ],
    [
      'pending mirror changes add up; history not carried counts as left over',
      [
        gateIssue('mirror-drift', 'order', { drift: drift(2) }),
        gateIssue('mirror-drift', 'pin', { drift: drift(3) }),
        gateIssue('unknown-file', 'f', { files: [{ relPath: 'a' }, { relPath: 'b' }] }),
      ],
      4,
      { unresolvedResourceCount: 0, pendingMirrorChanges: 5, leftoverFileCount: 6 },
    ],
  ])('%s', (_name, blocking, uncarriedHistoryCount, counts) => {
    expect(conversionIssueCounts({ gate: { blocking, info: [], silent: [] }, uncarriedHistoryCount })).toEqual(counts);
  });
});

describe('the drive question before a vault switch', () => {
  beforeAll(() => loadLanguage('en'));
  beforeEach(plugQuietVaultLoadPorts);

  it.each([
    ['open files', 'winfsp-mounted', 'app.lock_open_files_warning', 'app.lock_open_files_warning_title'],
    ['files still being encrypted', 'winfsp-encrypting', 'app.encrypting_in_progress_warning', 'app.encrypting_in_progress_title'],
  ])('asks with the lock question while the drive holds a notebook (%s); a no keeps the vault', async (_name, reason, message, title) => {
    const calls = recordCalls(() => []);
    const store = createAppStore(quietStorePorts, null);
    store.setState({
      appLanguage: 'en',
      notebooks: [{ id: NB, name: 'Book', path: `/v/${NB}` } as never],
      winfspMount: { notebookId: NB } as never,
    });
    setVaultLoadPorts({ driveHoldError: (id) => (id === NB ? new NotebookLockBlockedError(NB, reason) : null) });
    const asked: string[][] = [];
    setVaultLoadPorts(mainKeyVaultPorts(store, async (...texts) => (asked.push(texts), false)));
    expect(await vaultLoadPorts().preSwitch()).toBe(false);
    const t = getTranslator('en');
    expect(asked).toEqual([[t(message), t(title), t('app.lock_open_files_warning_force'), t('common.cancel')]]);
    // Nothing was closed or locked.
    expect(calls.map((c) => c.cmd)).toEqual([]);
  });
});
