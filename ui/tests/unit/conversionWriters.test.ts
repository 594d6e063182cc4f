// The conversion readers' and writers' refusals and their batching, as tables.

import { describe, expect, it } from 'vitest';
import { EncryptedNotebookReader, PlainNotebookReader, uniqueNames } from '../../storage/conversionPlan';
import {
  EncryptedNotebookWriter,
  PlainNotebookWriter,
  assertPlainNames,
  idAllocator,
  shardOfIndex,
  sizedBatches,
  type WriterOptions,
} from '../../storage/conversionWriters';

const plain = { id: 'p', path: '/v/P', isEncrypted: false };
const enc = { id: 'e', path: '/v/E', isEncrypted: true };
const rows = { rows: async () => [] };

describe('encodings each reader and writer accepts', () => {
  it('readers refuse the other encoding', () => {
    expect(() => new EncryptedNotebookReader(plain, 'remove', rows)).toThrow('EncryptedNotebookReader: 暗号化ブック専用');
    expect(() => new PlainNotebookReader(enc, rows, async () => null)).toThrow('PlainNotebookReader: 平文ブック専用');
  });

  const opts = (direction: WriterOptions['direction'], source: typeof plain, session?: string): WriterOptions => ({
    direction,
    source,
    destination: { id: 'd', stagingPath: '/v/S' },
    preserveSessionId: session,
  });
  it.each([
    ['encrypted writer, setup from plain', () => new EncryptedNotebookWriter(opts('setup', plain)), null],
    [
      'encrypted writer, rebuild from plain',
      () => new EncryptedNotebookWriter(opts('rebuild', plain, 's')),
      'EncryptedNotebookWriter: 暗号化元のみ対応（setup は次サイクル）',
    ],
    [
      'encrypted writer, rebuild without a session',
      () => new EncryptedNotebookWriter(opts('rebuild', enc)),
      'EncryptedNotebookWriter: 保全セッションが指定されていません',
    ],
    ['encrypted writer, remove', () => new EncryptedNotebookWriter(opts('remove', enc)), 'EncryptedNotebookWriter: 暗号化宛先専用'],
    ['encrypted writer, rebuild with a session', () => new EncryptedNotebookWriter(opts('rebuild', enc, 's')), null],
    ['plain writer, setup', () => new PlainNotebookWriter(opts('setup', plain)), 'PlainNotebookWriter: 平文宛先専用'],
    [
      'plain writer, remove from plain',
      () => new PlainNotebookWriter(opts('remove', plain)),
      'PlainNotebookWriter: 暗号化元のみ対応（setup は次サイクル）',
    ],
    ['plain writer, remove from encrypted', () => new PlainNotebookWriter(opts('remove', enc)), null],
  ])('%s', (_name, make, error) => {
    if (error) expect(make).toThrow(error);
    else expect(make).not.toThrow();
  });
});

describe('batching and names', () => {
  it('shards hold 5,000 resources each; batches hold at most 64 MiB unless one file is larger', () => {
    expect([0, 4999, 5000, 9999, 10_000, 11_999].map(shardOfIndex)).toEqual([1, 1, 2, 2, 3, 3]);
    const MiB = 1024 * 1024;
    expect(
      sizedBatches([
        { job: 'a', size: 40 * MiB },
        { job: 'b', size: 24 * MiB },
        { job: 'c', size: 1 },
        { job: 'd', size: 100 * MiB },
        { job: 'e', size: 0 },
      ]),
    ).toEqual([['a', 'b'], ['c'], ['d'], ['e']]);
  });

  it('new ids never repeat within a note, even when the draw does', () => {
    const draws = ['aaaaaa', 'aaaaaa', 'bbbbbb', 'taken1', 'cccccc'];
    const next = idAllocator(['taken1'], () => draws.shift()!);
    expect([next(), next(), next()]).toEqual(['aaaaaa', 'bbbbbb', 'cccccc']);
  });

  it('final names are unique per folder without case; a plain destination refuses repeats and unsafe names', () => {
    const named = uniqueNames([{ name: 'a.png' }, { name: 'A.png' }, { name: 'a.png', folder: '/x' }]);
    expect(named.map((r) => r.name)).toEqual(['a.png', 'A_1.png', 'a.png']);
    expect(() => assertPlainNames([{ name: 'a.png' }, { name: 'A.PNG' }])).toThrow('PRESERVATION_ABORTED:resource_names_not_unique');
    expect(() => assertPlainNames([{ name: '..' }])).toThrow('PRESERVATION_ABORTED:non_consentable_issue');
    expect(() => assertPlainNames([{ name: 'a', folder: '/../x' }])).toThrow('PRESERVATION_ABORTED:non_consentable_issue');
    expect(() => assertPlainNames([{ name: 'a.png' }, { name: 'a.png', folder: '/x' }])).not.toThrow();
  });
});
