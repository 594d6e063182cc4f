import { describe, expect, it } from 'vitest';
import { computeConflictCopyAbsorption } from '../../storage/resourceConflicts';
import { groupResourceNameCollisions, sanitizeFolderName } from '../../storage/resourceFolders';
import { normalizeResourceFolders } from '../../storage/resourceList';
import { referencedResourceNames } from '../../storage/resourceOrphans';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../../storage/resourceTypes';

const r = (id: string, extra: Partial<EncryptedResourceEntry> = {}): EncryptedResourceEntry => ({
  id,
  name: `${id}.txt`,
  mimeType: 'text/plain',
  size: 1,
  createdAt: 't',
  updatedAt: 't',
  ...extra,
});
const f = (id: string, path: string, parent: string | null = null, diskName = ''): EncryptedResourceFolderEntry => ({
  id,
  name: path.split('/').pop()!,
  path,
  parent,
  diskName,
});

describe('folder names', () => {
  it.each([
    ['  a/b:c*?  ', 'a_b_c__'],
    ['photos', 'photos'],
  ])('%j becomes %j', (name, clean) => {
    expect(sanitizeFolderName(name)).toBe(clean);
  });
  it.each([
    ['   ', '無効なフォルダ名'],
    ['.Trash', 'reserved_folder_name'],
    ['..', 'invalid_folder_name'],
  ])('%j is refused with %s', (name, error) => {
    expect(() => sanitizeFolderName(name)).toThrow(error);
  });
});

describe('name collisions', () => {
  it('tells exact repeats from case variants, per folder', () => {
    const list = [
      r('a', { name: 'x.png' }),
      r('b', { name: 'x.png' }),
      r('c', { name: 'X.png' }),
      r('d', { name: 'x.png', folder: '/other' }),
      r('e', { name: 'y.png' }),
    ];
    const g = groupResourceNameCollisions(list);
    expect(g.collisions.map((c) => c.map((e) => e.id))).toEqual([['a', 'b', 'c']]);
    expect(g.strictGroups.map((c) => c.map((e) => e.id))).toEqual([['a', 'b']]);
    expect(g.caseVariantGroups.map((c) => c.map((e) => e.id))).toEqual([['a', 'b', 'c']]);
  });
});

describe('folder normalisation', () => {
  it('collapses folders of one path, keeping the listed or disk-backed one and re-parenting children', () => {
    const out = normalizeResourceFolders([f('new', '/A/'), f('old', '/a', null, 'diskAAAA'), f('kid', '/a/k', 'new')]);
    expect(out).toEqual([f('old', '/a', null, 'diskAAAA'), f('kid', '/a/k', 'old')]);
  });
});

describe('conflict copy absorption', () => {
  const current = { resources: [r('keep'), r('diff')], resourceFolders: [f('f1', '/one')] };
  it.each([
    [
      'a new entry with its file',
      [{ resources: [r('new')], resourceFolders: [] }],
      { deleted: [], files: ['new'] },
      ['new'],
      { res: 1, noBody: 0 },
    ],
    [
      'an entry whose file is gone',
      [{ resources: [r('new')], resourceFolders: [] }],
      { deleted: [], files: [] },
      [],
      { res: 0, noBody: 1 },
    ],
    [
      'an entry deleted in this window',
      [{ resources: [r('new')], resourceFolders: [] }],
      { deleted: ['new'], files: ['new'] },
      [],
      { res: 0 },
    ],
    [
      'copies that disagree',
      [
        { resources: [r('new')], resourceFolders: [] },
        { resources: [r('new', { name: 'other' })], resourceFolders: [] },
      ],
      { deleted: [], files: ['new'] },
      [],
      { res: 0 },
    ],
    [
      'a listed entry that differs',
      [{ resources: [r('diff', { name: 'changed' })], resourceFolders: [] }],
      { deleted: [], files: ['diff'] },
      [],
      { divergent: 1 },
    ],
  ])('%s', (_label, copies, disk, added, counts) => {
    const plan = computeConflictCopyAbsorption(current, copies, new Set(disk.deleted), new Set(disk.files));
    expect(plan.resources.map((e) => e.id)).toEqual(added);
    expect(plan.counts).toMatchObject(counts);
  });

  it('adds only folders holding resources, never trash folders, parents first', () => {
    const copy = {
      resources: [r('new', { folder: '/two/deep' })],
      resourceFolders: [
        f('t', '/.trash'),
        f('d', '/two/deep', 'two'),
        f('two', '/two'),
        f('empty', '/empty'),
        f('orph', '/x/y', 'missing'),
        f('f1', '/renamed'),
      ],
    };
    const plan = computeConflictCopyAbsorption(current, [copy], new Set(), new Set(['new']));
    expect(plan.resourceFolders.map((x) => x.id)).toEqual(['two', 'd']);
    expect(plan.counts).toMatchObject({ folders: 2, renamed: 1 });
  });
});

describe('body references', () => {
  it('finds the resource names of every vault address form', () => {
    const body =
      '<img src="vault://localhost/resource?res=aaaaaaaa.dat&amp;k=nb"><img src="/vault/resource?res=bbbbbbbb.dat&k=nb"><img src="https://vault.localhost/resource?res=cccccccc.dat&k=nb"><img src="https://x.org/resource?res=dddddddd.dat&k=nb">';
    expect(referencedResourceNames(body)).toEqual(['aaaaaaaa.dat', 'bbbbbbbb.dat', 'cccccccc.dat']);
  });
});
