// The consent a conversion asks for: which issues are shown, how they are grouped and worded,
// how long folders are cut, and how a request is answered.

import { beforeAll, describe, expect, it } from 'vitest';
import { getTranslator, loadLanguage } from '../../i18n/translator';
import {
  attachConsentHost,
  consentGroups,
  consentIssues,
  consentSwallowsKey,
  consentView,
  fileRows,
  isEncryptedFile,
  isResourceOnly,
  requestPreservationConsent,
  resourceQuestion,
  runWithPreservationConsent,
  shortenMiddle,
  type ConsentNotebook,
} from '../../vault/preservationConsent';
import { createAppStore } from '../../frame/store';
import { setWindowStore, type AppStore } from '../../state/store';
import {
  gateIssue,
  NOTE_BODY_SUBJECT,
  PreservationAbortedError,
  PreservationGateError,
  type PreservationIssue,
} from '../../storage/conversionIssues';
import { quietStorePorts, recordCalls } from './recordingBridge';

const t = getTranslator('en');
const titles: Record<string, string> = { n1: 'Trip notes', n2: '' };
const titleOf = (id: string) => titles[id] ?? '';
const drift = (target: string, d: Partial<NonNullable<PreservationIssue['drift']>>) =>
  gateIssue('mirror-drift', target, { drift: { dbReadFailed: false, state: 'ok', unknown: false, pending: 0, ...d } });
const unknownFile = (relPath: string, noteId?: string) =>
  gateIssue('unknown-file', relPath, { files: [{ relPath }], ...(noteId ? { noteId } : {}) });
const missing = (noteId: string, name: string) =>
  gateIssue('missing-body', `shard_0001/${noteId}`, { noteId, subject: name, detail: name });

beforeAll(() => loadLanguage('en'));

describe('a folder cut to 72 characters', () => {
  const digits = (n: number) => Array.from({ length: n }, (_, i) => String(i % 10)).join('');
  it.each<[string, string, string]>([
    ['a short folder stays', 'shard_0001/n1/._data', 'shard_0001/n1/._data'],
    ['72 characters stay', digits(72), digits(72)],
    ['73 characters lose two, 28 kept before the mark and 43 after', digits(73), `${digits(28)}…${digits(73).slice(-43)}`],
    ['characters, not code units, are counted', '😀'.repeat(80), `${'😀'.repeat(28)}…${'😀'.repeat(43)}`],
  ])('%s', (_name, folder, shown) => {
    expect(shortenMiddle(folder)).toBe(shown);
    expect(Array.from(shortenMiddle(folder)).length).toBeLessThanOrEqual(72);
  });
});

describe('which issues are asked about, and how', () => {
  it('silent issues are left out', () => {
    const kept = consentIssues([
      unknownFile('Thumbs.db'),
      gateIssue('excluded-note', 'x'),
      unknownFile('report.docx'),
      gateIssue('missing-body', 'n1', { subject: NOTE_BODY_SUBJECT }),
    ]);
    expect(kept.map((i) => i.target)).toEqual(['report.docx']);
  });

  it.each<[string, PreservationIssue[], boolean]>([
    [
      'missing resources and unresolved references',
      [missing('n1', 'a.png'), gateIssue('unresolved-ref', 'shard_0001/n1', { noteId: 'n1', detail: 'b.png' })],
      true,
    ],
    ['a missing resource beside an unknown file', [missing('n1', 'a.png'), unknownFile('x.docx')], false],
    [
      'a note body that left files behind',
      [gateIssue('missing-body', 'n1', { subject: NOTE_BODY_SUBJECT, files: [{ relPath: 'n1/a' }] })],
      false,
    ],
    ['nothing', [], false],
  ])('the short question for %s: %s', (_name, issues, short) => expect(isResourceOnly(issues)).toBe(short));

  it('the short question lists 15 resources by note and counts the rest', () => {
    const issues = [
      gateIssue('unresolved-ref', 'shard_0001/n2', { noteId: 'n2', detail: 'gone.png' }),
      ...Array.from({ length: 16 }, (_, i) => missing('n1', `r${i}.png`)),
    ];
    const q = resourceQuestion(issues, t, titleOf);
    expect(q).toMatchObject({ title: 'Check Resources', ok: 'Continue', cancel: 'Cancel' });
    const lines = q.message.split('\n');
    expect(lines[0]).toBe('17 resources have problems.');
    expect(lines[1]).toBe('• "Untitled note": the referenced resource "gone.png" could not be found');
    expect(lines[2]).toBe('• "Trip notes": the file of resource "r0.png" could not be found');
    expect(lines).toHaveLength(1 + 15 + 1 + 1);
    expect(lines.slice(-2)).toEqual(['2 more', 'Continue anyway?']);
  });
});

describe('the groups of the consent dialog', () => {
  const group = (issues: PreservationIssue[], direction: 'setup' | 'remove' | 'rebuild' = 'setup') =>
    consentGroups(issues, direction, t, titleOf);

  it('unknown files of one folder are one group with their note, folder and files', () => {
    const { groups } = group([
      unknownFile('shard_0001/n1/._data/report.docx', 'n1'),
      unknownFile('shard_0001/n1/._data/plan.xlsx', 'n1'),
      unknownFile('notes.txt'),
      unknownFile('shard_0001/n2/x.pdf', 'n2'),
    ]);
    expect(groups.map((g) => [g.location, g.folder, g.files])).toEqual([
      ['Note "Trip notes"', 'shard_0001/n1/._data', ['shard_0001/n1/._data/report.docx', 'shard_0001/n1/._data/plan.xlsx']],
      ['Top level of the notebook', '', ['notes.txt']],
      ['Untitled note', 'shard_0001/n2', ['shard_0001/n2/x.pdf']],
    ]);
    expect(groups[0]!.messages).toEqual([
      'There is a file the app does not manage. This file will not be carried over to the new notebook.',
    ]);
  });

  it.each<[string, PreservationIssue, 'setup' | 'remove' | 'rebuild', string[], string | null]>([
    [
      'files left by a missing note body',
      gateIssue('missing-body', 'shard_0001/n3', { noteId: 'n3', subject: NOTE_BODY_SUBJECT, files: [{ relPath: 'shard_0001/n3/a' }] }),
      'setup',
      ['app.preserve_issue_leftover_files'],
      'shard_0001/n3',
    ],
    [
      'an orphan folder',
      gateIssue('orphan-folder', 'shard_0002/old', { files: [{ relPath: 'shard_0002/old/a' }] }),
      'setup',
      ['app.preserve_issue_leftover_files'],
      'shard_0002/old',
    ],
    [
      'a note row without folder',
      gateIssue('db-row-missing-note', 'shard_0002/n4', { noteId: 'n4', files: [{ relPath: 'shard_0002/n4/x' }] }),
      'setup',
      ['app.preserve_issue_leftover_files'],
      'shard_0002/n4',
    ],
    ['a missing resource', missing('n1', 'a.png'), 'setup', ['app.preserve_issue_missing_body'], 'shard_0001/n1'],
    [
      'an unresolved reference',
      gateIssue('unresolved-ref', 'shard_0001/n1', { noteId: 'n1', detail: 'b.png' }),
      'setup',
      ['app.preserve_issue_unresolved_ref'],
      'shard_0001/n1',
    ],
    [
      'a conflict copy of the database',
      gateIssue('unmerged-conflict-db', 'notes (1).db', { files: [{ relPath: 'notes (1).db' }] }),
      'setup',
      ['app.preserve_issue_unmerged_conflict_db'],
      '',
    ],
    [
      'an unknown encrypted column',
      gateIssue('unknown-encrypted-column', 'notes.secret'),
      'remove',
      ['app.preserve_issue_unknown_encrypted_column'],
      null,
    ],
    [
      'an unreadable encrypted settings entry, removing',
      gateIssue('unknown-encrypted-notebookinfo-key', '.notebookinfo', { detail: 'k' }),
      'remove',
      ['app.preserve_issue_unknown_encrypted_notebookinfo_key_remove'],
      null,
    ],
    [
      'an unreadable encrypted settings entry, rebuilding',
      gateIssue('unknown-encrypted-notebookinfo-key', '.notebookinfo', { detail: 'k' }),
      'rebuild',
      ['app.preserve_issue_unknown_encrypted_notebookinfo_key_rebuild'],
      null,
    ],
    [
      'an unknown settings entry, encrypting',
      gateIssue('unknown-notebookinfo-key', '.notebookinfo', { detail: 'k' }),
      'setup',
      ['app.preserve_issue_unknown_notebookinfo_key_setup'],
      null,
    ],
    [
      'an unknown settings entry, removing',
      gateIssue('unknown-notebookinfo-key', '.notebookinfo', { detail: 'k' }),
      'remove',
      ['app.preserve_issue_unknown_notebookinfo_key'],
      null,
    ],
    ['a notebook that changed while read', gateIssue('source-unstable', ''), 'setup', ['app.preserve_issue_source_unstable'], null],
  ])('%s', (_name, issue, direction, keys, folder) => {
    const [g] = group([issue], direction).groups;
    expect(g!.messages).toEqual(keys.map((k) => t(k)));
    expect(g!.folder).toBe(folder);
  });

  it('a drifted mirror says each reason with its scope', () => {
    const { groups } = group([drift('.pinindex', { pending: 3, dbReadFailed: true }), drift('.metaindex', { state: 'future' })]);
    expect(groups.map((g) => g.messages)).toEqual([
      [
        'Pinned notes: the database could not be read to check it. Part of it may not be carried over to the new notebook.',
        'Pinned notes: 3 changes have not been applied yet. They will not be carried over to the new notebook.',
      ],
      ['Note details: written by a newer version of the app. Part of it may not be carried over to the new notebook.'],
    ]);
  });

  it('a kind without its own words names the kind', () => {
    expect(group([gateIssue('res-order-dropped', 'x')]).groups[0]!.messages).toEqual(['An item needs your attention (res-order-dropped)']);
  });

  it('missing resources of one note are one group naming each', () => {
    const { groups } = group([missing('n1', 'a.png'), missing('n1', 'b.png'), missing('n1', 'a.png')]);
    expect(groups.map((g) => g.names)).toEqual([['a.png', 'b.png']]);
  });

  it('50 groups are shown and the rest counted', () => {
    const { groups, more } = group(Array.from({ length: 53 }, (_, i) => unknownFile(`shard_0001/n${i}/x.docx`)));
    expect([groups.length, more]).toEqual([50, 3]);
  });
});

describe('the files of a group', () => {
  const plain: ConsentNotebook = { id: 'P', path: '/v/P' };
  const enc: ConsentNotebook = { id: 'E', path: '/v/E', encryption: { file_extension: '.dat' } };
  const bare: ConsentNotebook = { id: 'B', path: '/v/B', encryption: { file_extension: '' } };

  it.each<[string, ConsentNotebook, string, boolean]>([
    ['a plain notebook has none', plain, 'a/x.dat', false],
    ['a file with the notebook extension', enc, 'a/._data/res_0001/abcdef.DAT', true],
    ['an encrypted history file', enc, 'a/._history/20240101T000000.enc', true],
    ['a document beside them', enc, 'a/report.docx', false],
    ['no extension in a notebook without one', bare, 'a/abcdef12', true],
    ['a document in a notebook without an extension', bare, 'a/report.docx', false],
  ])('%s', (_name, nb, relPath, encrypted) => expect(isEncryptedFile(nb, relPath)).toBe(encrypted));

  it('50 files are listed, the rest counted, encrypted ones only counted', () => {
    const files = [...Array.from({ length: 57 }, (_, i) => `f${i}.txt`), 'a.dat', 'b.dat'];
    const rows = fileRows(files, (f) => isEncryptedFile(enc, f));
    expect([rows.listed.length, rows.listed[0], rows.more, rows.encrypted]).toEqual([50, 'f0.txt', 7, ['a.dat', 'b.dat']]);
  });
});

it.each<[string, boolean, boolean]>([
  ['F1', false, true],
  ['F24', false, true],
  ['F25', false, false],
  ['r', true, true],
  ['P', true, true],
  ['r', false, false],
  ['Enter', false, false],
])('the open dialog keeps %s (ctrl %s) from the window: %s', (key, ctrlKey, kept) =>
  expect(consentSwallowsKey({ key, ctrlKey })).toBe(kept),
);

describe('a consent request', () => {
  const notebook = { id: 'NB', path: '/v/NB' };
  const ask = [unknownFile('report.docx')];
  let store: AppStore;
  const open = () => consentView.getState().shown;
  const fresh = () => {
    store = createAppStore(quietStorePorts, null);
    store.setState({ vaultPath: '/v' });
    setWindowStore(store);
  };

  it('nothing worth asking is a yes, without a dialog', async () => {
    fresh();
    await expect(requestPreservationConsent({ direction: 'setup', issues: [unknownFile('Thumbs.db')], notebook })).resolves.toBe(true);
    expect(open()).toBeNull();
  });

  it('is a no in a window without the dialog', async () => {
    fresh();
    await expect(requestPreservationConsent({ direction: 'setup', issues: ask, notebook })).resolves.toBe(false);
  });

  it('is answered by the dialog, by a newer request, by the run and by a change of vault', async () => {
    fresh();
    const detach = attachConsentHost();
    try {
      const yes = requestPreservationConsent({ direction: 'setup', issues: [...ask, unknownFile('Thumbs.db')], notebook });
      expect(open()!.request.issues).toEqual(ask);
      open()!.answer(true);
      await expect(yes).resolves.toBe(true);
      expect(open()).toBeNull();

      const first = requestPreservationConsent({ direction: 'setup', issues: ask, notebook });
      const second = requestPreservationConsent({ direction: 'setup', issues: ask, notebook });
      await expect(first).resolves.toBe(false);
      const run = new AbortController();
      const third = requestPreservationConsent({ direction: 'setup', issues: ask, notebook, signal: run.signal });
      await expect(second).resolves.toBe(false);
      run.abort();
      await expect(third).resolves.toBe(false);
      expect(open()).toBeNull();

      const fourth = requestPreservationConsent({ direction: 'setup', issues: ask, notebook });
      store.setState({ vaultPath: '/other' });
      await expect(fourth).resolves.toBe(false);
      await expect(requestPreservationConsent({ direction: 'setup', issues: ask, notebook, signal: AbortSignal.abort() })).resolves.toBe(
        false,
      );

      const last = requestPreservationConsent({ direction: 'setup', issues: ask, notebook });
      detach();
      await expect(last).resolves.toBe(false);
    } finally {
      if (consentView.getState().hosts > 0) detach();
    }
  });

  it('about missing resources only, asks the plain question', async () => {
    fresh();
    store.setState({ notes: [{ id: 'n1', notebookId: 'NB', title: 'Loaded title' }] as never });
    const calls = recordCalls((c) => (c.cmd === 'plugin:dialog|message' ? false : null));
    const issues = [missing('n1', 'a.png'), missing('n2', 'b.png'), missing('constructor', 'c.png')];
    await expect(requestPreservationConsent({ direction: 'setup', issues, notebook, noteTitles: { n2: 'Given title' } })).resolves.toBe(
      false,
    );
    const call = calls.find((c) => c.cmd === 'plugin:dialog|message')!;
    expect(call.args).toMatchObject({ title: 'Check Resources', okLabel: 'Continue', cancelLabel: 'Cancel', ask: true });
    expect(String(call.args.message).split('\n').slice(1, 4)).toEqual([
      '• "Loaded title": the file of resource "a.png" could not be found',
      '• "Given title": the file of resource "b.png" could not be found',
      '• "Untitled note": the file of resource "c.png" could not be found',
    ]);
  });
});

describe('a run that asks for consent', () => {
  const gate = (fp: string) => new PreservationGateError([unknownFile('report.docx')], fp);
  const runner = (errors: (Error | null)[]) => {
    const seen: (string | undefined)[] = [];
    const run = async (fp?: string) => {
      seen.push(fp);
      const e = errors.shift();
      if (e) throw e;
      return 'done';
    };
    return { run, seen };
  };

  it('runs again with the accepted fingerprint, and asks again when the issues changed', async () => {
    const store = createAppStore(quietStorePorts, null);
    setWindowStore(store);
    const detach = attachConsentHost();
    const stop = consentView.subscribe((v) => v.shown?.answer(true));
    try {
      const { run, seen } = runner([gate('fp1'), gate('fp2'), null]);
      await expect(runWithPreservationConsent(run, { direction: 'setup', notebook: { id: 'NB', path: '/v/NB' } })).resolves.toBe('done');
      expect(seen).toEqual([undefined, 'fp1', 'fp2']);
    } finally {
      stop();
      detach();
    }
  });

  it('a refusal is a cancelled conversion, and a fingerprint asked for twice is passed on', async () => {
    setWindowStore(createAppStore(quietStorePorts, null));
    const detach = attachConsentHost();
    let answer = false;
    const stop = consentView.subscribe((v) => v.shown?.answer(answer));
    try {
      const refused = await runWithPreservationConsent(runner([gate('fp1')]).run, {
        direction: 'setup',
        notebook: { id: 'NB', path: '/v/NB' },
      }).catch((e: unknown) => e);
      expect(refused).toBeInstanceOf(PreservationAbortedError);
      expect(refused).toMatchObject({ reason: 'cancelled', issues: [{ target: 'report.docx' }] });
      answer = true;
      const again = gate('fp1');
      await expect(
        runWithPreservationConsent(runner([gate('fp1'), again]).run, { direction: 'setup', notebook: { id: 'NB', path: '/v/NB' } }),
      ).rejects.toBe(again);
    } finally {
      stop();
      detach();
    }
  });
});
