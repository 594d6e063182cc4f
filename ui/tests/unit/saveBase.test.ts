import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { BaseRegistry, NoteBaseConflictError, bodySha256, expectationMatches } from '../../storage/saveBase';
import { trashEntryTime } from '../../storage/saveHooks';

const sha = (s: string) => createHash('sha256').update(s, 'utf8').digest('hex');

describe('base registry', () => {
  it('hashes UTF-8 bytes, the empty text as an empty paragraph', async () => {
    expect(await bodySha256('')).toBe(sha('<p></p>'));
    expect(await bodySha256('<p>日本語</p>')).toBe(sha('<p>日本語</p>'));
  });

  it('computes the expectation from the entry, the fallback body, or nothing', async () => {
    const cases = [
      {
        name: 'loaded row',
        setup: (r: BaseRegistry) => r.register('nb::a', '<p>x</p>', 100),
        fallback: undefined,
        want: { updated_at: 100, content_sha256: sha('<p>x</p>') },
      },
      {
        name: 'no row yet',
        setup: (r: BaseRegistry) => r.register('nb::a', '<p>x</p>', null),
        fallback: '<p>y</p>',
        want: { updated_at: null, content_sha256: sha('<p>x</p>') },
      },
      {
        name: 'invalidated, fallback',
        setup: (r: BaseRegistry) => (r.register('nb::a', '<p>x</p>', 1), r.invalidateNotebook('nb')),
        fallback: '<p>y</p>',
        want: { updated_at: null, content_sha256: sha('<p>y</p>') },
      },
      { name: 'nothing known', setup: () => undefined, fallback: undefined, want: { updated_at: null, content_sha256: null } },
    ];
    for (const c of cases) {
      const r = new BaseRegistry();
      c.setup(r);
      expect(await r.expectation('nb::a', r.epochOf('nb::a'), c.fallback), c.name).toEqual({ kind: 'expect', expect: c.want });
    }
  });

  it('a save started under an older epoch is superseded and cannot record', async () => {
    const r = new BaseRegistry();
    r.register('nb::a', '<p>x</p>', 100);
    const epoch0 = r.epochOf('nb::a');
    r.register('nb::a', '<p>reloaded</p>', 200);
    expect(await r.expectation('nb::a', epoch0, undefined)).toEqual({ kind: 'superseded' });
    expect(r.record('nb::a', epoch0, 300, sha('<p>mine</p>'))).toBe('superseded');
    expect(r.revOf('nb::a')).toBe(200);
    expect(r.record('nb::a', r.epochOf('nb::a'), 300, sha('<p>mine</p>'))).toBe('recorded');
    expect(r.revOf('nb::a')).toBe(300);
    // Invalidating one notebook leaves the others' bases alone.
    r.register('other::b', '<p>b</p>', 5);
    r.invalidateNotebook('nb');
    expect([r.revOf('nb::a'), r.revOf('other::b')]).toEqual([undefined, 5]);
  });

  it('rev moves only from the value it is told', () => {
    const r = new BaseRegistry();
    r.register('k', '<p>x</p>', 100);
    r.advanceRev('k', 99, 150);
    expect(r.revOf('k')).toBe(100);
    r.advanceRev('k', 100, 150);
    expect(r.revOf('k')).toBe(150);
    r.register('n', '<p>x</p>', null);
    r.attachRev('n', r.epochOf('n') - 1, 7);
    expect(r.revOf('n')).toBeUndefined();
    r.attachRev('n', r.epochOf('n'), 7);
    expect(r.revOf('n')).toBe(7);
  });

  it('matches a row on the hash, and on updated_at when the base has one', async () => {
    const row = { content: '<p>x</p>', updated_at: 100 };
    const cases: [Parameters<typeof expectationMatches>[0], boolean][] = [
      [{ updated_at: 100, content_sha256: sha('<p>x</p>') }, true],
      [{ updated_at: null, content_sha256: sha('<p>x</p>') }, true],
      [{ updated_at: 99, content_sha256: sha('<p>x</p>') }, false],
      [{ updated_at: 100, content_sha256: sha('<p>y</p>') }, false],
      [{ updated_at: 100, content_sha256: null }, false],
    ];
    for (const [expect_, want] of cases) expect(await expectationMatches(expect_, row), JSON.stringify(expect_)).toBe(want);
    const err = new NoteBaseConflictError('conflict', 5, '<p>db</p>', '["t"]');
    expect([err.message, err.kind, err.dbUpdatedAt, err.dbContent, err.dbTags]).toEqual([
      'note_base_conflict',
      'conflict',
      5,
      '<p>db</p>',
      '["t"]',
    ]);
  });
});

describe('trash entries of a note', () => {
  it('reads the time from the three name forms and from a taken name', () => {
    const ms = 1772442000500;
    const cases: [string, boolean, number | null][] = [
      [`note1_${ms}`, false, ms],
      [`note1_${ms}_Ab3_x-9Z`, false, ms],
      [`enc_nbfolder_note1_${ms}`, true, ms],
      [`enc_note1_${ms}`, true, ms],
      // Another note whose id begins with this one's, a plain name in an encrypted notebook, a short time.
      [`note10_${ms}`, false, null],
      [`note1_${ms}`, true, null],
      [`note1_12345`, false, null],
      [`enc_othernb_note1_${ms}`, true, null],
    ];
    for (const [name, encrypted, want] of cases) expect(trashEntryTime(name, 'note1', 'nbfolder', encrypted), name).toBe(want);
  });
});
