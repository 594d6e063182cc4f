import { describe, expect, it } from 'vitest';
import { buildOpLogEntry, formatOpLogText, maskId, pathHash, redactOpLogText } from '../../client/oplog';

describe('operation log redaction', () => {
  it('hashes and masks as the log expects', () => {
    expect(pathHash('abc')).toBe('17862');
    expect(maskId('abcd')).toBe('***');
    expect(maskId('abcde')).toBe('abcd***');
  });

  it('replaces quoted names and paths, spaces in folder names included', () => {
    const win = 'C:\\Users\\me\\My Vault\\book\\note1';
    expect(redactOpLogText(`saved "Secret title" at ${win} ok`)).toBe(`saved <q> at <path:${pathHash(win)}> ok`);
    const posix = '/home/me/My Notes/book/ab12cd34';
    expect(redactOpLogText(`moved ${posix} done`)).toBe(`moved <path:${pathHash(posix)}> done`);
    // A blank-free token with a slash is replaced whole, its key included.
    expect(redactOpLogText('name=「秘密の日記」 res=images/a.png')).toBe(`name=<q> <path:${pathHash('res=images/a.png')}>`);
    expect(redactOpLogText('ratio 1/2 and // only')).toBe(`ratio <path:${pathHash('1/2')}> and // only`);
  });

  it('cuts long texts to 300 characters with the count of what was dropped', () => {
    const out = redactOpLogText('x'.repeat(1000));
    expect(out).toBe(`${'x'.repeat(292)} …(+708)`);
    expect(out.length).toBe(300);
    const emoji = redactOpLogText('a' + '😀'.repeat(400));
    expect(emoji.length).toBeLessThanOrEqual(300);
    expect(/[\ud800-\udbff] …/.test(emoji)).toBe(false);
  });

  it('adds debug only with a context and formats lines', () => {
    const now = new Date('2026-01-31T09:15:02.123Z');
    const plain = buildOpLogEntry('LOAD_NOTEBOOKS_DONE', 'loaded=1 discovered=0', undefined, now);
    expect(plain).toEqual({ ts: '2026-01-31T09:15:02.123Z', op: 'LOAD_NOTEBOOKS_DONE', detail: 'loaded=1 discovered=0' });
    const withCtx = buildOpLogEntry('DELETE_NOTE', 'moving to trash', { id: 'abcdefgh', path: '/v/b', extra: 'bodyFile=/v/b/x' }, now);
    expect(withCtx.debug).toBe(`id=abcd*** path_hash=${pathHash('/v/b')} bodyFile=<path:${pathHash('/v/b/x')}>`);
    expect(formatOpLogText([plain, withCtx])).toBe(
      `[2026-01-31T09:15:02.123Z] LOAD_NOTEBOOKS_DONE loaded=1 discovered=0\n[2026-01-31T09:15:02.123Z] DELETE_NOTE moving to trash [${withCtx.debug}]`,
    );
  });
});
