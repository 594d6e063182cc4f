import { describe, expect, it } from 'vitest';
import { isVaultUrl, parseVaultResourceUrl, vaultResourceUrl } from '../../client/vaultUrl';
import {
  encryptedResourcePath,
  getVcacheDirForResource,
  isInsideNoteData,
  isResourceFileName,
  isThumbnailFileName,
  legacyTwoCharFolder,
  pickResShardForNewResource,
  shardAllocator,
  uniquifyEncryptedResourceName,
} from '../../storage/resourcePaths';
import { resguardContentHash } from '../../storage/resourceList';

describe('resource file names', () => {
  it.each([
    ['abcdef.dat', '.dat', true],
    ['abcdefghijkl.dat', '.dat', true],
    ['abcde.dat', '.dat', false],
    ['abcdefghijklm.dat', '.dat', false],
    ['abc-_12.dat', '.dat', true],
    ['abc.def.dat', '.dat', false],
    ['abcdefgh', '', true],
    ['abcdefgh.dat', '', false],
    ['abcdefgh_th.dat', '.dat', false],
    ['abcdefgh.enc', '.dat', false],
  ])('%s with extension %j is a resource file: %s', (name, ext, expected) => {
    expect(isResourceFileName(name, ext)).toBe(expected);
  });

  it.each([
    ['abcdefgh_th.dat', true],
    ['abcdefgh_kth.dat', true],
    ['abcdefgh.dat', false],
  ])('%s is a thumbnail: %s', (name, expected) => {
    expect(isThumbnailFileName(name, '.dat')).toBe(expected);
  });

  it.each([
    ['AbCdef', 'ab'],
    ['X', 'x_'],
    ['', '__'],
  ])('the two-character folder of %j is %j', (id, folder) => {
    expect(legacyTwoCharFolder(id)).toBe(folder);
  });
});

describe('paths from list entries', () => {
  const note = '/v/NB/shard_0001/n1';
  const folders = [
    { id: 'f1', name: 'a', path: '/a', parent: null, diskName: 'diskAAAA' },
    { id: 'f2', name: 'b', path: '/a/b', parent: 'f1', diskName: '..' },
  ];
  it.each([
    [{ id: 'abcdefgh', resShardNum: 3 }, '/v/NB/shard_0001/n1/._data/res_0003/abcdefgh.dat'],
    [{ id: 'abcdefgh' }, '/v/NB/shard_0001/n1/._data/ab/abcdefgh.dat'],
    [{ id: 'abcdefgh', folder: '/a' }, '/v/NB/shard_0001/n1/._data/diskAAAA/abcdefgh.dat'],
  ])('%j lies at %s', (entry, path) => {
    expect(encryptedResourcePath(note, entry, folders, '.dat')).toBe(path);
  });
  it.each([[{ id: '../../../etc', resShardNum: 1 }], [{ id: 'abcdefgh', folder: '/a/b' }], [{ id: 'a/b/cdef' }]])(
    '%j is refused',
    (entry) => {
      expect(() => encryptedResourcePath(note, entry, folders, '.dat')).toThrow('unsafe_resource_path');
    },
  );

  it.each([
    ['/v/NB/shard_0001/n1/._data/res_0001/abcdefgh.dat', true],
    ['/v/NB/shard_0001/n1/._data/abcdefgh.dat', true],
    ['/v/NB/shard_0001/n1/._data', false],
    ['/v/NB/shard_0001/n1/._data/../x', false],
    ['/v/NB/shard_0001/n1/._data/./x', false],
    ['/v/NB/shard_0001/../n1/._data/x', false],
    ['/v/NB/shard_0001/n1/x', false],
    ['v/n1/._data/x', false],
  ])('%s is inside a note data folder: %s', (path, expected) => {
    expect(isInsideNoteData(path)).toBe(expected);
  });

  it('finds the vcache two folders above the note folder', () => {
    expect(getVcacheDirForResource('/v/NB/shard_0001/n1/._data/res_0001/abcdefgh.dat')).toBe('/v/NB/.vcache');
    expect(getVcacheDirForResource('/v/NB/resources/x.png')).toBeNull();
  });
});

describe('shards and names', () => {
  const shards = (...nums: (number | undefined)[]) => nums.map((resShardNum) => ({ resShardNum }));
  it.each([
    [shards(), 1],
    [shards(undefined, undefined), 1],
    [shards(1, 1, 2), 2],
    [Array.from({ length: 5000 }, () => ({ resShardNum: 1 })), 2],
    [[...Array.from({ length: 4999 }, () => ({ resShardNum: 1 }))], 1],
  ])('picks shard %#', (list, expected) => {
    expect(pickResShardForNewResource(list)).toBe(expected);
  });

  it('continues the count across a batch', () => {
    const next = shardAllocator(Array.from({ length: 4998 }, () => ({ resShardNum: 1 })));
    expect([next(), next(), next()]).toEqual([1, 1, 2]);
  });

  const list = [
    { name: 'Photo.png', folder: undefined },
    { name: 'photo_1.png', folder: undefined },
    { name: 'photo.png', folder: '/x' },
  ];
  it.each([
    ['new.png', undefined, new Set<string>(), 'new.png'],
    ['photo.PNG', undefined, new Set<string>(), 'photo_2.PNG'],
    ['photo.png', '/x/', new Set<string>(), 'photo_1.png'],
    ['a.txt', undefined, new Set(['a.txt']), 'a_1.txt'],
    ['noext', undefined, new Set(['noext']), 'noext_1'],
  ])('%s in %s becomes %s', (name, folder, taken, expected) => {
    expect(uniquifyEncryptedResourceName(name, folder, list, taken)).toBe(expected);
  });

  it('falls back to the time once 999 numbers are taken', () => {
    const taken = new Set(['x.png', ...Array.from({ length: 999 }, (_, i) => `x_${i + 1}.png`)]);
    expect(uniquifyEncryptedResourceName('x.png', undefined, [], taken, () => 1234)).toBe('x_1234.png');
  });

  it('hashes the journal ids as unsigned 32-bit numbers in base 36', () => {
    expect(resguardContentHash([])).toBe('0');
    expect(resguardContentHash(['a'])).toBe((97).toString(36));
    let h = 0;
    for (const c of 'abcdefgh,ijklmnop') h = (h * 31 + c.charCodeAt(0)) >>> 0;
    expect(resguardContentHash(['abcdefgh', 'ijklmnop'])).toBe(h.toString(36));
  });
});

describe('vault addresses', () => {
  it('forms the desktop and loopback forms', () => {
    const ref = { res: 'a b.dat', k: 'nb', n: 'shard_0001/n1' };
    expect(vaultResourceUrl(ref, 'vault://localhost/')).toBe('vault://localhost/resource?res=a%20b.dat&k=nb&n=shard_0001%2Fn1');
    expect(vaultResourceUrl({ res: 'x', k: 'nb' }, '/vault/')).toBe('/vault/resource?res=x&k=nb');
  });
  it.each([
    ['vault://localhost/resource?res=x.dat&k=nb', { res: 'x.dat', k: 'nb' }],
    ['/vault/resource?res=x.dat&k=nb&n=shard_0001%2Fn1', { res: 'x.dat', k: 'nb', n: 'shard_0001/n1' }],
    ['http://vault.localhost/resource?res=x.dat&k=nb', { res: 'x.dat', k: 'nb' }],
    ['https://VAULT.localhost/resource?res=x.dat&k=nb', { res: 'x.dat', k: 'nb' }],
    ['https://vault.localhost.evil/resource?res=x.dat&k=nb', null],
    ['https://example.com/vault/resource?res=x&k=nb', null],
    ['vault://localhost/resource?k=nb', null],
    ['vault://localhost/other?res=x&k=nb', null],
  ])('%s names %j', (src, ref) => {
    expect(parseVaultResourceUrl(src)).toEqual(ref);
    expect(isVaultUrl(src)).toBe(!src.includes('example.com') && !src.includes('.evil'));
  });
});
