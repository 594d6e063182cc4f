// The lineage rules of the key wraps, on settings records built by hand: which wrap is newer,
// how copies group and classify, what a rollback looks like, and what the guard keeps.

import { describe, expect, it } from 'vitest';
import {
  buildKeyWrapTryList,
  computeNextKeyWrapLineage,
  detectKeyWrapRollback,
  groupKeyWrapCandidates,
  guardKeyFields,
  isNotebookInfoBakLineageNewer,
  isNotebookInfoConflictCopyName,
  keepCurrentKeyFields,
  keyWrapLineageAncestorsOf,
  mergeNewerKeyWrapsIntoBak,
  selectNewestKeyWrapCandidate,
  type CandidateSource,
  type PreparedCandidates,
} from '../../vault/keyWrap';

const wrap = (nonce: string) => ({ nonce, ciphertext: `ct-${nonce}` });
const GEN = {
  kdf: 'argon2id',
  kdf_version: 1,
  salt: 'aa'.repeat(16),
  argon2_params: { m_cost: 65536, t_cost: 3, p_cost: 4 },
  verify_blob: wrap('v'),
  file_extension: '.dat',
};

/** A settings record whose password wrap has nonce `pw`, with the lineage entry given (if any). */
function record(
  pw: string,
  entry?: Record<string, unknown>,
  extra: { rk?: string; rkEntry?: Record<string, unknown>; v?: number; salt?: string } = {},
) {
  const info: Record<string, unknown> = {
    id: 'nb',
    encryption: {
      ...GEN,
      ...(extra.salt ? { salt: extra.salt } : {}),
      password_wrapped_key: wrap(pw),
      recovery_wrapped_key: wrap(extra.rk ?? 'r0'),
    },
  };
  if (entry || extra.rkEntry)
    info.keyWrapLineage = { v: extra.v ?? 1, ...(entry ? { password: entry } : {}), ...(extra.rkEntry ? { recovery: extra.rkEntry } : {}) };
  return info;
}
const src = (file: string, info: Record<string, unknown>): CandidateSource => ({ file, info });

describe('key-wrap lineage', () => {
  it('lists the ancestors of a wrap only when its entry is well formed', () => {
    const cases: [string, Record<string, unknown>, string[] | undefined][] = [
      ['prev alone', record('p2', { cur: 'p2', prev: 'p1' }), ['p1']],
      ['ancestors headed by prev', record('p3', { cur: 'p3', prev: 'p2', ancestors: ['p2', 'p1'] }), ['p2', 'p1']],
      ['ancestors without prev', record('p3', { cur: 'p3', ancestors: ['p2', 'p1'] }), ['p2', 'p1']],
      ['prev equal to the second ancestor only', record('p3', { cur: 'p3', prev: 'p1', ancestors: ['p2', 'p1'] }), undefined],
      ['an entry for another wrap', record('p3', { cur: 'p9', prev: 'p2' }), undefined],
      ['its own nonce among them', record('p3', { cur: 'p3', ancestors: ['p2', 'p3'] }), undefined],
      ['an empty ancestor', record('p3', { cur: 'p3', ancestors: ['p2', ''] }), undefined],
      ['no prev and no ancestors', record('p3', { cur: 'p3' }), undefined],
      ['lineage version 2', record('p2', { cur: 'p2', prev: 'p1' }, { v: 2 }), undefined],
      ['no lineage', record('p2'), undefined],
    ];
    for (const [name, info, expected] of cases) expect(keyWrapLineageAncestorsOf(info, 'password'), name).toEqual(expected);
  });

  it('keeps the newest 16 ancestors when a wrap is replaced, and the other field and extra fields', () => {
    const sixteen = Array.from({ length: 16 }, (_, i) => `a${i}`);
    const info = record(
      'p',
      { cur: 'p', prev: 'a0', ancestors: sixteen, mac: 'f'.repeat(64), note: 'kept' },
      { rkEntry: { cur: 'r0', prev: 'rx' } },
    );
    const next = computeNextKeyWrapLineage(info, 'password', 'q')!;
    expect(next.password).toEqual({ cur: 'q', prev: 'p', ancestors: ['p', ...sixteen.slice(0, 15)], note: 'kept' });
    expect(next.recovery).toEqual({ cur: 'r0', prev: 'rx' });
    expect(next.v).toBe(1);
    // A record without any lineage starts one; an unknown version or a nonce seen before gives none.
    expect(computeNextKeyWrapLineage(record('p'), 'password', 'q')).toEqual({ v: 1, password: { cur: 'q', prev: 'p', ancestors: ['p'] } });
    expect(computeNextKeyWrapLineage(record('p', { cur: 'p', prev: 'o' }, { v: 2 }), 'password', 'q')).toBeNull();
    expect(computeNextKeyWrapLineage(record('p', { cur: 'p', prev: 'o' }), 'password', 'o')).toBeNull();
    expect(computeNextKeyWrapLineage(record('p'), 'password', 'p')).toBeNull();
  });

  it('groups copies by wrap, in first-seen order, preferring a record that has ancestors', () => {
    const body = record('p1');
    const plainCopy = record('p2');
    const withLineage = record('p2', { cur: 'p2', prev: 'p1' });
    const groups = groupKeyWrapCandidates(
      body,
      [src('c2', plainCopy), src('c1', withLineage), src('bak', record('p1')), src('c0', record('p3'))],
      'password',
    );
    expect(groups.map((g) => [g.wrap.nonce, g.files])).toEqual([
      ['p2', ['c2', 'c1']],
      ['p3', ['c0']],
    ]);
    expect(groups[0]!.info).toBe(withLineage);
  });

  it('selects the one newest copy and classes the others', () => {
    const body = record('p2', { cur: 'p2', prev: 'p1' });
    const newer = src('c-new', record('p3', { cur: 'p3', ancestors: ['p2', 'p1'] }));
    const older = src('c-old', record('p1'));
    const diverged = src('c-div', record('px', { cur: 'px', prev: 'p0' }));
    const otherGen = src('c-gen', record('py', { cur: 'py', prev: 'p2' }, { salt: 'bb'.repeat(16) }));
    const groups = groupKeyWrapCandidates(body, [newer, older, otherGen], 'password');
    const sel = selectNewestKeyWrapCandidate(body, groups, 'password');
    expect(sel.kind).toBe('newest');
    expect(sel.classes).toEqual(['newest', 'older', 'other-generation']);
    // A copy that does not descend from the body keeps any copy from being newest when it is not
    // listed by the newer one.
    const torn = groupKeyWrapCandidates(body, [newer, diverged], 'password');
    expect(selectNewestKeyWrapCandidate(body, torn, 'password')).toEqual({ kind: 'none', classes: ['diverged', 'diverged'] });
    // Under a lineage of another version nothing is newest.
    const v2 = record('p2', { cur: 'p2', prev: 'p1' }, { v: 2 });
    const v2Copy = src('c', record('p3', { cur: 'p3', ancestors: ['p2'] }, { v: 2 }));
    expect(selectNewestKeyWrapCandidate(v2, groupKeyWrapCandidates(v2, [v2Copy], 'password'), 'password').kind).toBe('none');
  });

  it('sends older copies to the check list and pre-lineage recovery copies to the accept list as legacy', () => {
    const body = record('p2', { cur: 'p2', prev: 'p1' }, { rk: 'r2' });
    const sources = [src('c1', record('p1', undefined, { rk: 'r1' })), src('c2', record('p9', { cur: 'p9', prev: 'p8' }, { rk: 'r2' }))];
    const prepare = (field: 'password' | 'recovery'): PreparedCandidates => {
      const candidates = groupKeyWrapCandidates(body, sources, field);
      return {
        main: body,
        mainEncryption: body.encryption as Record<string, unknown>,
        candidates,
        selection: selectNewestKeyWrapCandidate(body, candidates, field),
        sources,
      };
    };
    const pw = buildKeyWrapTryList(prepare('password'), 'password', { currentWrap: wrap('p0') });
    expect(pw.accept.map((e) => [e.kind, e.wrap.nonce])).toEqual([['main', 'p2']]);
    expect(pw.check.map((e) => [e.kind, e.wrap.nonce])).toEqual([
      ['older', 'p1'],
      ['diverged', 'p9'],
    ]);
    const rk = buildKeyWrapTryList(prepare('recovery'), 'recovery', { currentWrap: wrap('r2'), allowLegacy: true });
    expect(rk.accept.map((e) => [e.kind, e.wrap.nonce])).toEqual([['legacy', 'r1']]);
    expect(rk.check).toEqual([]);
  });

  it('detects a wrap set back to one of the ancestors its lineage lists', () => {
    const cases: [string, Record<string, unknown>, string | null][] = [
      ['set back', record('p1', { cur: 'p2', prev: 'p1' }), 'p2'],
      ['set back further', record('p0', { cur: 'p3', ancestors: ['p2', 'p1', 'p0'] }), 'p3'],
      ['current', record('p2', { cur: 'p2', prev: 'p1' }), null],
      ['a wrap the lineage never had', record('px', { cur: 'p2', prev: 'p1' }), null],
      ['lineage version 2', record('p1', { cur: 'p2', prev: 'p1' }, { v: 2 }), null],
    ];
    for (const [name, info, expected] of cases) expect(detectKeyWrapRollback(info, 'password'), name).toBe(expected);
  });
});

describe('backup and guard rules', () => {
  it('keeps a backup whose wrap is newer, and merges its newer wrap into the written text', () => {
    const body = record('p1', { cur: 'p1', prev: 'p0' }, { rk: 'r1', rkEntry: { cur: 'r1', prev: 'r0' } });
    const bak = record('p1', { cur: 'p1', prev: 'p0' }, { rk: 'r2', rkEntry: { cur: 'r2', ancestors: ['r1', 'r0'] } });
    expect(isNotebookInfoBakLineageNewer(body, bak)).toBe(true);
    expect(isNotebookInfoBakLineageNewer(bak, body)).toBe(false);
    // The body lost its recovery wrap but its lineage names the backup's.
    const noRk = structuredClone(body);
    delete (noRk.encryption as Record<string, unknown>).recovery_wrapped_key;
    (noRk.keyWrapLineage as Record<string, Record<string, unknown>>).recovery!.cur = 'r2';
    expect(isNotebookInfoBakLineageNewer(noRk, bak)).toBe(true);

    const written = record('p2', { cur: 'p2', ancestors: ['p1', 'p0'] }, { rk: 'r1', rkEntry: { cur: 'r1', prev: 'r0' } });
    const plan = mergeNewerKeyWrapsIntoBak(written, bak, 'password');
    expect(plan).not.toBeNull();
    const merged = (plan as { merged: Record<string, Record<string, unknown>> }).merged;
    expect(merged.encryption!.password_wrapped_key).toEqual(wrap('p2'));
    expect(merged.encryption!.recovery_wrapped_key).toEqual(wrap('r2'));
    expect(merged.keyWrapLineage).toEqual({
      v: 1,
      password: { cur: 'p2', ancestors: ['p1', 'p0'] },
      recovery: { cur: 'r2', ancestors: ['r1', 'r0'] },
    });
    expect(mergeNewerKeyWrapsIntoBak(record('p2', { cur: 'p2', prev: 'p1' }, { v: 2, rk: 'r1' }), bak, 'password')).toBe('lineage-unknown');
    expect(mergeNewerKeyWrapsIntoBak(written, body, 'password')).toBeNull();
  });

  it('puts the on-disk key fields back into an ordinary settings write', () => {
    const onDisk = record('p1', { cur: 'p1', prev: 'p0' });
    const next = structuredClone(onDisk) as Record<string, Record<string, unknown>>;
    next.encryption!.password_wrapped_key = wrap('evil');
    next.encryption!.kdf_version = 2;
    next.encryption!.encrypted_name = wrap('n');
    next.keyWrapLineage = { v: 1 };
    (next as Record<string, unknown>).name = 'plain';
    const guarded = guardKeyFields(onDisk, next);
    expect(guarded.sort()).toEqual(['kdf_version', 'keyWrapLineage', 'password_wrapped_key']);
    expect(next.encryption).toEqual({ ...(onDisk.encryption as object), encrypted_name: wrap('n') });
    expect(next.keyWrapLineage).toEqual(onDisk.keyWrapLineage);
    // A key field the file lacks is removed again.
    const added = structuredClone(record('p1')) as Record<string, Record<string, unknown>>;
    added.encryption!.file_extension = '.log';
    const bare = record('p1');
    delete (bare.encryption as Record<string, unknown>).file_extension;
    expect(guardKeyFields(bare, added)).toEqual(['file_extension']);
    expect('file_extension' in added.encryption!).toBe(false);
    expect(keepCurrentKeyFields({ salt: 's', password_wrapped_key: wrap('a') }, { salt: 't', encrypted_name: wrap('n') })).toEqual({
      salt: 's',
      password_wrapped_key: wrap('a'),
      encrypted_name: wrap('n'),
    });
  });

  it('tells conflict copies of the settings file from its other files', () => {
    const cases: [string, boolean][] = [
      ['.notebookinfo (1)', true],
      ['.NotebookInfo 2', true],
      ['.notebookinfo', false],
      ['.notebookinfo.bak', false],
      ['.notebookinfo.tmp', false],
      ['.notebookinfo.corrupt-1700000000000', false],
      ['.notebookinfo.conflict-local-1', false],
      ['.notebookinfo.cloud.x', false],
      ['notebookinfo (1)', false],
    ];
    for (const [name, expected] of cases) expect(isNotebookInfoConflictCopyName(name), name).toBe(expected);
  });
});
