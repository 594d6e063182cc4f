import { describe, expect, it } from 'vitest';
import { isQuarantineCopyName, orderSnapshots, quarantineCopiesNewestFirst } from '../../client/dbRepair';
import { UNRECOVERABLE_MARKER, chooseBody, parseHistoryName, type BodyCandidate } from '../../client/noteBody';

describe('repair names and orders', () => {
  it('knows both forms of quarantined copies and orders them newest first', () => {
    const cases: [string, boolean][] = [
      ['notes.db.corrupt.3', true],
      ['notes.db.corrupt-20250102-030405', true],
      ['notes.db.corrupt-20250102-030405-2', true],
      ['notes.db.corrupt', false],
      ['notes.db.corrupt.3-wal', false],
      ['notes.db.corrupt-2025010-030405', false],
      ['notes.db', false],
    ];
    for (const [name, want] of cases) expect(isQuarantineCopyName(name), name).toBe(want);
    expect(
      quarantineCopiesNewestFirst([
        'notes.db.corrupt.1',
        'notes.db.corrupt-20250102-030405',
        'notes.db.corrupt.9',
        'x',
        'notes.db.corrupt-20250102-030405-2',
      ]),
    ).toEqual(['notes.db.corrupt-20250102-030405-2', 'notes.db.corrupt-20250102-030405', 'notes.db.corrupt.9', 'notes.db.corrupt.1']);
  });

  it('tries snapshots newest first, localsnap first on a tie, a notes- one without -wal last', () => {
    const names = [
      'notes-20260301T000000.db',
      'localsnap-20250101T000000.db',
      'notes-20260201T000000.db',
      'notes-20260201T000000.db-wal',
      'localsnap-20260201T000000.db',
      'walkeep-20270101T000000.db',
      'notes-20260301T000000.db.tmp',
    ];
    expect(orderSnapshots(names)).toEqual([
      'localsnap-20260201T000000.db',
      'notes-20260201T000000.db',
      'localsnap-20250101T000000.db',
      'notes-20260301T000000.db',
    ]);
  });

  it('chooses a body in tier order, skipping the marker and deferring empty bodies', async () => {
    const c = (source: BodyCandidate['source'], body: string | null | Error): BodyCandidate => ({
      source,
      path: source,
      mtimeMs: null,
      load: async () => {
        if (body instanceof Error) throw body;
        return body;
      },
    });
    const cases: { candidates: BodyCandidate[]; want: string | null; marker?: boolean; failures?: number }[] = [
      { candidates: [c('body', '<p>a</p>'), c('cache', '<p>b</p>')], want: '<p>a</p>' },
      { candidates: [c('body', UNRECOVERABLE_MARKER), c('history', '<p>h</p>')], want: '<p>h</p>', marker: true },
      { candidates: [c('body', '<p></p>'), c('history', '<p>h</p>')], want: '<p>h</p>' },
      { candidates: [c('body', '<p><br></p>'), c('history', null)], want: '<p><br></p>' },
      { candidates: [c('body', new Error('io')), c('cache', '<p> </p>')], want: '<p> </p>', failures: 1 },
      { candidates: [c('body', null)], want: null },
    ];
    for (const k of cases) {
      const got = await chooseBody(k.candidates);
      expect(got.winner?.body ?? null).toBe(k.want);
      expect(got.markerRejected).toBe(k.marker ?? false);
      expect(got.loadFailures).toBe(k.failures ?? 0);
    }
    expect(parseHistoryName('pre_rollback_local_20260102T030405.html')).toEqual({
      prefix: 'pre_rollback_local_',
      stamp: new Date(2026, 0, 2, 3, 4, 5).getTime(),
      encrypted: false,
    });
    expect(parseHistoryName('other_20260102T030405.html')).toBeNull();
  });
});
