// The resource panel's ordering and layout rules, the plain body rewrite of a move, and the
// batching of a conversion's resource jobs.

import { describe, expect, it } from 'vitest';
import {
  autoscrollStep,
  encryptedItems,
  gridColumns,
  isRepeatedDrop,
  orderItems,
  orderScope,
  reordered,
  shownSize,
  type PanelItem,
} from '../../storage/resourcePanelView';
import {
  componentsInside,
  freePlainName,
  resourceCounts,
  rewriteEncryptedImageRefs,
  rewritePlainImageRefs,
} from '../../storage/resourceNoteActions';
import { CONVERSION_BATCH_BYTES, sendConversionBatches, sizeText } from '../../storage/resourceUpload';
import type { EncryptedResourceEntry } from '../../storage/resourceTypes';
import { isOrderScope } from '../../client/mirrorDocs';

const file = (name: string, key = name): PanelItem => ({ kind: 'file', key, name, ref: key });
const folder = (name: string): PanelItem => ({ kind: 'folder', key: `f-${name}`, name, ref: `/${name}` });
const entry = (id: string, name: string, fields: Partial<EncryptedResourceEntry> = {}): EncryptedResourceEntry => ({
  id,
  name,
  mimeType: 'image/png',
  size: 10,
  createdAt: '',
  updatedAt: '',
  ...fields,
});

describe('the panel view', () => {
  it('lists folders first in natural order, then files in the custom order, then the rest by name', () => {
    const items = [file('b10.png'), folder('x10'), file('b2.png'), file('a.png'), folder('x9'), file('c.png')];
    expect(orderItems(items, ['c.png', 'gone.png', 'b10.png']).map((i) => i.name)).toEqual([
      'x9',
      'x10',
      'c.png',
      'b10.png',
      'a.png',
      'b2.png',
    ]);
  });

  it('takes 4, 6 or 8 grid columns by width, and the order scope by folder, which the order index file does not take', () => {
    expect([0, 639, 640, 1023, 1024, 3000].map(gridColumns)).toEqual([4, 4, 6, 6, 8, 8]);
    expect(isOrderScope(orderScope('n1', '/'))).toBe(false);
    expect([orderScope('n1', '/'), orderScope('n1', '/a/b'), orderScope('n1', []), orderScope('n1', ['a', 'b'])]).toEqual([
      'res:n1:/',
      'res:n1:/a/b',
      'res:n1:/',
      'res:n1:/a/b',
    ]);
  });

  it('shows sizes in B, KB and MB with one decimal', () => {
    expect([0, 1023, 1024, 1_048_575, 1_048_576, 5_500_000].map(shownSize)).toEqual([
      '0 B',
      '1023 B',
      '1.0 KB',
      '1024.0 KB',
      '1.0 MB',
      '5.2 MB',
    ]);
    expect([1_048_576, 700 * 1_048_576, 1024 ** 3, 6_000_000_000].map(sizeText)).toEqual(['1MB', '700MB', '1.0GB', '5.6GB']);
  });

  it('shows an encrypted folder level without trashed, hidden or deleting entries; entries of missing folders go to the top and the notice', () => {
    const resources = [
      entry('r1', 'a.png'),
      entry('r2', 'b.png', { folder: '/X' }),
      entry('r3', 'lost.png', { folder: '/gone' }),
      entry('r4', 'old.png', { folder: '/.trash', trashedFrom: '/' }),
      entry('r5', 'Thumbs.db'),
      entry('r6', 'busy.png'),
    ];
    const folders = [{ id: 'f1', name: 'x', path: '/x', parent: null }];
    const top = encryptedItems(resources, folders, '/', new Set(['r6']));
    expect(top.items.map((i) => i.name)).toEqual(['x', 'a.png']);
    expect(top.orphans.map((r) => r.id)).toEqual(['r3']);
    expect(encryptedItems(resources, folders, '/x', new Set()).items.map((i) => i.name)).toEqual(['b.png']);
    expect(resourceCounts(resources)).toEqual({ files: 0, images: 5 });
  });

  it('ignores the same drop within 300 ms only', () => {
    const last = { key: 'a\nb', at: 1000 };
    expect([
      isRepeatedDrop(last, ['a', 'b'], 1299),
      isRepeatedDrop(last, ['a', 'b'], 1300),
      isRepeatedDrop(last, ['b', 'a'], 1100),
      isRepeatedDrop(null, ['a'], 0),
    ]).toEqual([true, false, false, false]);
  });

  it('scrolls 14 px a frame within 48 px of an edge, and moves a dragged file onto its target', () => {
    expect([
      autoscrollStep(120, 100, 500),
      autoscrollStep(148, 100, 500),
      autoscrollStep(460, 100, 500),
      autoscrollStep(300, 100, 500),
    ]).toEqual([-14, 0, 14, 0]);
    expect(reordered(['a', 'b', 'c', 'd'], 'a', 'c')).toEqual(['b', 'c', 'a', 'd']);
    expect(reordered(['a', 'b', 'c', 'd'], 'd', 'b')).toEqual(['a', 'd', 'b', 'c']);
  });
});

describe('a plain move', () => {
  it('rewrites the first src of every img that names the old path, entities and backslashes read', () => {
    const body = [
      '<p><img src="resources/a.png"></p>',
      '<img alt="x" src=\'resources\\a.png\' width="3">',
      '<img src="resources/a.png?x">',
      '<img src="resources/b&amp;a.png">',
      '<a href="resources/a.png">link</a>',
    ].join('');
    expect(rewritePlainImageRefs(body, 'a.png', 'x/a "q".png')).toBe(
      [
        '<p><img src="resources/x/a &quot;q&quot;.png"></p>',
        '<img alt="x" src=\'resources/x/a "q".png\' width="3">',
        '<img src="resources/a.png?x">',
        '<img src="resources/b&amp;a.png">',
        '<a href="resources/a.png">link</a>',
      ].join(''),
    );
    expect(rewritePlainImageRefs('<img src="resources/b&amp;a.png">', 'b&a.png', 'y/b&a.png')).toBe('<img src="resources/y/b&amp;a.png">');
  });

  it('takes the name, else "_1" to "_99" before the extension, and refuses when all are taken', async () => {
    const taken = (n: number) => async (c: string) => c === 'a.png' || Array.from({ length: n }, (_, i) => `a_${i + 1}.png`).includes(c);
    expect(await freePlainName('a.png', async () => false)).toBe('a.png');
    expect(await freePlainName('a.png', taken(0))).toBe('a_1.png');
    expect(await freePlainName('a.png', taken(98))).toBe('a_99.png');
    expect(await freePlainName('a.png', taken(99))).toBeNull();
    expect(await freePlainName('.hidden', async (c) => c === '.hidden')).toBe('.hidden_1');
  });

  it('on an encrypted note, rewrites the references that reached the moved resource only before, when the new one is unique', () => {
    const before = [entry('r1', 'a.png', { folder: '/x' }), entry('r2', 'a.png', { folder: '/y' })];
    const renamed = [entry('r1', 'a_2.png', { folder: '/y' }), entry('r2', 'a.png', { folder: '/y' })];
    const body = '<img src="resources/x/a.png"><img src="resources/y/a.png"><img src="elsewhere.png">';
    expect(rewriteEncryptedImageRefs(body, 'r1', before, renamed)).toEqual({
      body: '<img src="resources/y/a_2.png"><img src="resources/y/a.png"><img src="elsewhere.png">',
      skipped: 0,
    });
    const twice = [entry('r1', 'a.png', { folder: '/y' }), entry('r2', 'a.png', { folder: '/z' }), entry('r3', 'A.png', { folder: '/y' })];
    expect(rewriteEncryptedImageRefs(body, 'r1', [...before, entry('r3', 'A.png', { folder: '/y' })], twice)).toEqual({ body, skipped: 1 });
  });

  it('compares paths by components', () => {
    expect(componentsInside('/n/resources', '/n/resources/a/b.png')).toEqual(['a', 'b.png']);
    for (const p of ['/n/resources', '/n/resourcesX/a.png', '/n/resources/../x.png', '/n/other/a.png', '/n'])
      expect(componentsInside('/n/resources', p), p).toBeNull();
  });
});

describe('conversion batches', () => {
  it('sends a group of 20 notes whenever 64 MiB gathered and at its end, its folders after its jobs, with a heartbeat after each send', async () => {
    const log: string[] = [];
    const note = (i: number, sizes: number[]) => ({
      jobs: sizes.map((_, j) => `${i}.${j}`),
      sizes,
      item: { dest_note_folder_path: `n${i}` } as never,
    });
    const notes = [note(0, [CONVERSION_BATCH_BYTES - 1, 1, 5]), ...Array.from({ length: 20 }, (_, i) => note(i + 1, [1]))];
    await sendConversionBatches(notes, {
      check: () => log.push('check'),
      send: async (jobs) => log.push(`send ${jobs.join(',')}`),
      sendItems: async (items) => log.push(`items ${items.length}`),
      heartbeat: () => log.push('beat'),
    });
    const firstGroupRest = Array.from({ length: 19 }, (_, i) => `${i + 1}.0`).join(',');
    expect(log).toEqual([
      'check',
      'send 0.0,0.1',
      'beat',
      'check',
      `send 0.2,${firstGroupRest}`,
      'beat',
      'check',
      'items 20',
      'beat',
      'check',
      'send 20.0',
      'beat',
      'check',
      'items 1',
      'beat',
    ]);
  });

  it('stops at the first cancellation or failure', async () => {
    let sends = 0;
    const cancelled = new Error('WriterCancelledError');
    const run = sendConversionBatches([{ jobs: ['a'], sizes: [1], item: {} as never }], {
      check: () => {
        throw cancelled;
      },
      send: async () => void sends++,
      sendItems: async () => void sends++,
      heartbeat: () => undefined,
    });
    await expect(run).rejects.toBe(cancelled);
    expect(sends).toBe(0);
  });
});
