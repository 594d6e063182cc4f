// The vault's pure rules: order-file states, the reorder merge, the manifest issue, the
// rename retry rule, the delete guard, notebook records, and the thumbnail choices.

import { describe, expect, it } from 'vitest';
import { parseManifestText } from '../../vault/manifest';
import { applyNotebookReorder, mapNotebookInfoToNotebook, notebookFolderInVault } from '../../vault/registry';
import { isRetryableRenameError } from '../../vault/atomicText';
import { nextManifestIssue } from '../../vault/actions';
import {
  batchLoadNoteCache,
  extractPlainThumbPath,
  extractResourceIdFromVaultSrc,
  noteCacheFreshness,
  plainThumbCacheHash,
  plainThumbCacheRelPath,
} from '../../client/thumbnails';
import { excludedNoteIdOf } from '../../vault/noteMigrations';
import { recordCalls } from './recordingBridge';

describe('order file states', () => {
  it.each([
    [null, { state: 'missing', reason: null, order: [], rebuildable: false }],
    ['{nope', { state: 'unreadable', reason: 'parse_failed', rebuildable: true }],
    ['[]', { state: 'unreadable', reason: 'not_object', rebuildable: true }],
    ['null', { state: 'unreadable', reason: 'not_object', rebuildable: true }],
    ['{"order":["a"]}', { state: 'unreadable', reason: 'unsupported_version', order: ['a'], rebuildable: true }],
    ['{"version":"1","order":[1]}', { state: 'unreadable', reason: 'unsupported_version', order: [], rebuildable: true }],
    ['{"version":"3","order":["a"]}', { state: 'unreadable', reason: 'unsupported_version', order: ['a'], rebuildable: false }],
    ['{"version":"2","order":"a"}', { state: 'unreadable', reason: 'unsupported_order', rebuildable: true }],
    ['{"version":"2"}', { state: 'ok', reason: null, order: [], rebuildable: false }],
    ['{"version":"2","order":["b","a"]}', { state: 'ok', order: ['b', 'a'] }],
  ])('%s', (text, expected) => {
    expect(parseManifestText(text)).toMatchObject(expected);
  });
});

describe('reorder merge', () => {
  it.each([
    [
      ['a', 'b', 'c'],
      ['c', 'a'],
      ['c', 'b', 'a'],
    ],
    [
      ['a', 'b', 'c'],
      ['b', 'b', 'a'],
      ['b', 'a', 'c'],
    ],
    [
      ['a', 'x', 'b'],
      ['b', 'new', 'a'],
      ['b', 'x', 'a', 'new'],
    ],
    [[], ['n'], ['n']],
  ])('%j with %j', (current, given, expected) => {
    expect(applyNotebookReorder(current, given)).toEqual(expected);
  });
});

describe('manifest issue', () => {
  const issue = { reason: 'not_object', rebuildable: true, dismissed: true };
  it.each([
    ['ok clears', issue, { state: 'ok', reason: null, rebuildable: false }, null],
    ['ok with none changes nothing', null, { state: 'ok', reason: null, rebuildable: false }, undefined],
    ['io_failed leaves it', issue, { state: 'unreadable', reason: 'io_failed', rebuildable: false }, undefined],
    ['same reason keeps it', issue, { state: 'unreadable', reason: 'not_object', rebuildable: true }, undefined],
    [
      'a new reason resets dismissal',
      issue,
      { state: 'unreadable', reason: 'parse_failed', rebuildable: true },
      { reason: 'parse_failed', rebuildable: true, dismissed: false },
    ],
    [
      'same reason, other rebuildable keeps dismissal',
      issue,
      { state: 'unreadable', reason: 'not_object', rebuildable: false },
      { reason: 'not_object', rebuildable: false, dismissed: true },
    ],
  ] as const)('%s', (_name, current, read, expected) => {
    expect(nextManifestIssue(current, read)).toEqual(expected);
  });
});

describe('rename retry rule', () => {
  it.each([
    ['Permission denied (os error 13)', true],
    ['Operation not permitted (os error 1)', true],
    ['Device or resource busy (os error 16)', true],
    ['Text file busy (os error 26)', true],
    ['Invalid cross-device link (os error 18)', false],
    ['No such file or directory (os error 2)', false],
    ['Is a directory (os error 21)', false],
    ['busy', false],
  ])('%s', (text, retry) => {
    expect(isRetryableRenameError(text)).toBe(retry);
    expect(isRetryableRenameError(new Error(text))).toBe(retry);
  });
});

describe('delete guard', () => {
  it.each([
    ['/v/nb1', 'nb1'],
    ['/v/nb1/', 'nb1'],
    ['/v2/nb1', null],
    ['/vault/nb1', null],
    ['/v/nb1/shard_0001', null],
    ['/v/.trash', null],
    ['/v', null],
    ['/v/', null],
  ])('%s', (path, folder) => {
    expect(notebookFolderInVault('/v', path)).toBe(folder);
  });
});

describe('notebook records', () => {
  it('maps plain and encrypted settings', () => {
    expect(mapNotebookInfoToNotebook('/v', 'a', { name: 'A', noteCount: -1 })).toEqual({
      id: 'a',
      name: 'A',
      emoji: '📓',
      theme: 'default',
      coverColor: '#4a9eff',
      isLocked: false,
      noteCount: 0,
      path: '/v/a',
    });
    expect(mapNotebookInfoToNotebook('/v', 'b', { name: 'secret', encryption: {}, noteCount: 3 })).toMatchObject({
      name: '🔒',
      emoji: '🔒',
      isLocked: true,
      noteCount: 3,
    });
    expect(mapNotebookInfoToNotebook('/v', 'c', { encryption: {}, mask_name: 'M', mask_emoji: 'E' })).toMatchObject({
      name: 'M',
      emoji: 'E',
      maskName: 'M',
      maskEmoji: 'E',
    });
  });
});

describe('thumbnails', () => {
  it('hashes the whole relative source', () => {
    expect(plainThumbCacheHash('abc')).toBe('22ci');
    expect(plainThumbCacheRelPath('abcdEFGH', 'resources/a/x.png')).not.toBe(plainThumbCacheRelPath('abcdEFGH', 'resources/b/x.png'));
    expect(plainThumbCacheRelPath('abcdEFGH', 'abc')).toBe('.cache/abcdEFGH_22ci_thumbs.jpg');
  });

  it.each([
    ['<img src="resources/a.png"><img data-cover-image="true" src="resources/b.png">', 'resources/b.png'],
    ['<img src="resources/a.png" data-cover-image="true">', 'resources/a.png'],
    [
      '<img data-cover-image="true" src="resources/.trash/b.png"><img src="resources/.trash"><img src="resources/c.png">',
      'resources/c.png',
    ],
    ['<img src="https://x/y.png"><img src="resources/.trashy/c.png">', 'resources/.trashy/c.png'],
    ['<p>no image</p>', null],
  ])('thumbnail of %s', (html, src) => {
    expect(extractPlainThumbPath(html)).toBe(src);
  });

  it.each([
    ['resources/re/abc.png', 'abc'],
    ['resources/re\\abc.png', 'abc'],
    ['resources/re/abc_th.jpg', null],
    ['http://vault.localhost/resource?res=r1.bin&amp;k=nb', 'r1'],
    ['http://vault.localhost/resource?p=shard_0001%2Fn%2Fr2.enc', 'r2'],
    ['/vault/resource?res=r3.enc&k=nb', 'r3'],
    ['https://example.com/resource?res=x.png', null],
    ['data:image/png;base64,xx', null],
  ])('resource id of %s', (src, id) => {
    expect(extractResourceIdFromVaultSrc(src)).toBe(id);
  });

  it.each([
    [10_000 - 1500, 10_000, 'fresh'],
    [10_000 - 2000, 10_000, 'fresh'],
    [10_000 - 2500, 10_000, 'stale'],
    [null, 10_000, 'unknown'],
    [10_000, Number.NaN, 'unknown'],
  ])('cache at %s for a note of %s is %s', (cache, updated, expected) => {
    expect(noteCacheFreshness(cache, updated)).toBe(expected);
  });

  it('reads no caches for no paths, without a call', async () => {
    const calls = recordCalls();
    expect((await batchLoadNoteCache([])).size).toBe(0);
    expect(calls).toEqual([]);
  });

  it.each([
    ['shard_0001/abcdEFGH/._data/note.enc', 'abcdEFGH'],
    ['abcdEFGH/note', 'abcdEFGH'],
  ])('excluded note id of %s', (path, id) => {
    expect(excludedNoteIdOf(path)).toBe(id);
  });
});
