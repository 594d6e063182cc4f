import { describe, expect, it } from 'vitest';
import type { ResourceScanEntry } from '../../client/records';
import {
  changeLayerType,
  chosenPaths,
  defaultSaveName,
  isChecked,
  keywordSuggestions,
  layerCandidates,
  newLayer,
  restoredQuery,
  restoredResults,
  resolveSavedPath,
  runPrismelQuery,
  toggleCandidate,
  type PrismelLayer,
  type PrismelQuery,
  type PrismelResultItem,
} from '../../storage/prismelEngine';

const VAULT = '/v';
const NB = '/v/NB';

/** A tree from note folders given as lists of file paths below each note. */
function tree(notes: Record<string, string[]>): ResourceScanEntry[] {
  return Object.entries(notes).map(([title, files], i) => {
    const root: ResourceScanEntry = { kind: 'folder', id: `${NB}/n${i}`, name: title, path: `${NB}/n${i}`, children: [] };
    for (const file of files) {
      let at = root;
      const parts = file.split('/').filter(Boolean);
      parts.forEach((name, j) => {
        const path = `${at.path}/${name}`;
        let next = at.children!.find((c) => c.name === name);
        if (!next) {
          next =
            j === parts.length - 1 && !file.endsWith('/')
              ? { kind: 'file', id: path, name, path, type: name.endsWith('.png') ? 'image' : 'other', size: '1 B' }
              : { kind: 'folder', id: path, name, path, children: [] };
          at.children!.push(next);
        }
        at = next;
      });
    }
    return root;
  });
}

const layer = (extra: Partial<PrismelLayer> = {}): PrismelLayer => ({ ...newLayer(), ...extra });
const query = (layers: PrismelLayer[], extra: Partial<PrismelQuery> = {}): PrismelQuery => ({
  id: 'q',
  target: 'resources',
  layers,
  pivotLayer: null,
  requireLeadLayer: null,
  finalLayerOnly: false,
  poseLayer: null,
  createdAt: 't',
  updatedAt: 't',
  ...extra,
});
const rel = (items: readonly PrismelResultItem[]) => items.map((i) => i.path.slice(NB.length + 1));

describe('the candidates of the layers', () => {
  const t = tree({ One: ['x/a/1.png', 'x/b/3.png', 'x/empty.txt'], Two: ['y/A/2.png', 'y/c/'] });

  it('merges "a" and "A" under two parents into one candidate that checks both paths', () => {
    const q = query([layer(), layer(), layer({ selectAll: false, selected: [`${NB}/n0/x/b`] })]);
    const [, second, third] = layerCandidates(t, q);
    expect(second!.map((c) => [c.name, c.paths.length])).toEqual([
      ['x', 1],
      ['y', 1],
    ]);
    // "c" holds nothing below it, so it is no candidate.
    expect(third!.map((c) => [c.name, c.paths.length])).toEqual([
      ['a', 2],
      ['b', 1],
    ]);
    const a = third!.find((c) => c.name === 'a')!;
    const after = toggleCandidate(q.layers[2]!, third!, a);
    expect(isChecked(after, a)).toBe(true);
    expect(after.selectAll).toBe(true);
    const onlyA = toggleCandidate(after, third!, third!.find((c) => c.name === 'b')!);
    expect(chosenPaths(onlyA, third!).sort()).toEqual([`${NB}/n0/x/a`, `${NB}/n1/y/A`]);
  });

  it('offers up to 8 distinct note names holding the keyword, in order', () => {
    const many = tree(
      Object.fromEntries(['cat 3', 'Cat 1', 'dog', ...Array.from({ length: 10 }, (_, i) => `cat ${10 + i}`)].map((n) => [n, ['f.png']])),
    );
    expect(keywordSuggestions(many, 'CAT')).toEqual(['Cat 1', 'cat 10', 'cat 11', 'cat 12', 'cat 13', 'cat 14', 'cat 15', 'cat 16']);
    expect(keywordSuggestions(many, ' ')).toEqual([]);
  });

  it('switching a layer to images resets the deeper layers and drops a lead that has no folder left', () => {
    const q = query([layer(), layer(), layer({ selectAll: false, selected: ['p'] })], { requireLeadLayer: 3 });
    const changed = changeLayerType(q, 1, 'image');
    expect(changed.layers[1]!.type).toBe('image');
    expect(changed.layers[2]).toMatchObject({ selectAll: true, selected: [] });
    expect(changed.requireLeadLayer).toBeNull();
  });
});

describe('runPrismelQuery', () => {
  const t = tree({ One: ['x/a/2.png', 'x/a/1.png', 'x/top.png', 'x/note.txt', 'loose.png'] });

  it.each([
    [false, ['x/a/1.png', 'x/a/2.png', 'x/top.png']],
    [true, ['x/a/1.png', 'x/a/2.png']],
  ])('a three-layer walk with final layer only %s', (finalLayerOnly, expected) => {
    const items = runPrismelQuery(query([layer(), layer(), layer()], { finalLayerOnly }), t, 'NB1');
    expect(items.map((i) => i.path.slice(`${NB}/n0/`.length))).toEqual(expected);
    expect(items.every((i) => i.notebookId === 'NB1')).toBe(true);
    expect(items[0]).toMatchObject({
      name: '1.png',
      mimeType: 'image/png',
      folderName: 'a',
      folderPath: `${NB}/n0/x/a`,
      folderDepth: 5,
      layerIndex: 2,
    });
  });

  it.each([
    ['one layer: the files of the note folder', [layer()], ['loose.png']],
    ['two layers: the files of each layer-2 folder', [layer(), layer()], ['x/note.txt', 'x/top.png']],
    ['images of the note folder as layer 2', [layer(), layer({ type: 'image' })], ['loose.png']],
    [
      'folders and files: the files first',
      [layer(), layer({ type: 'all' }), layer({ type: 'file' })],
      ['loose.png', 'x/note.txt', 'x/top.png'],
    ],
  ])('%s', (_label, layers, expected) => {
    expect(runPrismelQuery(query(layers), t, 'NB1').map((i) => i.path.slice(`${NB}/n0/`.length))).toEqual(expected);
  });

  it.each([
    ['by name', {}, ['front', 'side']],
    ['by name when the poses are walked at random', { sort: 'random' as const }, ['front', 'side']],
    ['by the custom order', { sort: 'custom' as const, customOrder: [`${NB}/n0/hero/side`, `${NB}/n0/hero/front`] }, ['side', 'front']],
  ])('interleaves the same picture across the pose folders, %s', (_label, pose, [p1, p2]) => {
    const poses = tree({ One: ['hero/front/1.png', 'hero/front/2.png', 'hero/side/1.png', 'hero/side/2.png'] });
    for (let run = 0; run < 8; run++) {
      const items = runPrismelQuery(query([layer(), layer(), layer(pose)], { poseLayer: 3 }), poses, 'NB1');
      expect(rel(items)).toEqual([`n0/hero/${p1}/1.png`, `n0/hero/${p2}/1.png`, `n0/hero/${p1}/2.png`, `n0/hero/${p2}/2.png`]);
    }
  });

  it("interleaves poses of folders named alike but for case and a picture beside them; each run's records carry its notebook and layer", () => {
    const poses = tree({ One: ['hero/front/2.png', 'hero/front/1.png', 'hero/Side/1.png', 'hero/1.png', 'Hero/side/1.png'] });
    const three = query([layer(), layer(), layer()], { poseLayer: 3 });
    const interleaved = ['hero/front/1.png', 'hero/Side/1.png', 'hero/1.png', 'Hero/side/1.png', 'hero/front/2.png'];
    const runs: [PrismelQuery, string, string[], number[]][] = [
      [three, 'NB1', interleaved, [2, 2, 1, 2, 2]],
      [three, 'NB2', interleaved, [2, 2, 1, 2, 2]],
      [query([layer(), layer()], { poseLayer: 3 }), 'NB2', ['hero/1.png'], [1]],
      [
        query([layer(), layer({ type: 'all' }), layer()], { poseLayer: 3 }),
        'NB1',
        ['hero/front/1.png', 'hero/Side/1.png', 'hero/1.png', 'Hero/side/1.png', 'hero/front/2.png'],
        [2, 2, 1, 2, 2],
      ],
      [query([layer(), layer(), layer({ type: 'image' })]), 'NB1', ['hero/1.png'], [2]],
      [three, 'NB1', interleaved, [2, 2, 1, 2, 2]],
    ];
    for (const [q, notebook, paths, layers] of runs) {
      const items = runPrismelQuery(q, poses, notebook);
      expect(items.map((i) => i.path.slice(`${NB}/n0/`.length))).toEqual(paths);
      expect(items.map((i) => [i.layerIndex, i.notebookId])).toEqual(layers.map((l) => [l, notebook]));
    }
  });

  it('with the lead folder on layer 3 keeps only pictures the lead folder also has', () => {
    const poses = tree({ One: ['hero/front/1.png', 'hero/front/2.png', 'hero/side/1.png', 'hero/side/3.png'] });
    const items = runPrismelQuery(query([layer(), layer(), layer()], { requireLeadLayer: 3 }), poses, 'NB1');
    expect(rel(items)).toEqual(['n0/hero/front/1.png', 'n0/hero/front/2.png', 'n0/hero/side/1.png']);
  });

  it('a random layer 2 shuffled by note keeps each note together and changes the order between runs', () => {
    const notes = tree(Object.fromEntries(['A', 'B', 'C', 'D'].map((n) => [n, ['p/1.png', 'q/2.png', 'r/3.png']])));
    const q = query([layer(), layer({ sort: 'random' })], { pivotLayer: 1 });
    const orders = new Set<string>();
    const inner = new Set<string>();
    for (let run = 0; run < 40; run++) {
      const items = runPrismelQuery(q, notes, 'NB1');
      expect(items).toHaveLength(12);
      const owners = items.map((i) => i.path.split('/')[3]!);
      // Each note's items are one block.
      const blocks = owners.filter((o, i) => i === 0 || owners[i - 1] !== o);
      expect(new Set(blocks).size).toBe(blocks.length);
      orders.add(blocks.join());
      inner.add(
        items
          .slice(0, 3)
          .map((i) => i.folderName)
          .join(),
      );
    }
    expect(orders.size).toBeGreaterThan(1);
    expect(inner.size).toBeGreaterThan(1);
  });
});

describe('runPrismelQuery grouping with poses', () => {
  it('shuffles the notes as groups and interleaves the poses inside each', () => {
    const notes = tree(
      Object.fromEntries(['A', 'B', 'C'].map((n) => [n, ['hero/front/1.png', 'hero/front/2.png', 'hero/side/1.png', 'hero/side/2.png']])),
    );
    const firsts = new Set<string>();
    for (let run = 0; run < 30; run++) {
      const items = runPrismelQuery(query([layer(), layer(), layer()], { pivotLayer: 1, poseLayer: 3 }), notes, 'NB1');
      const owners = [0, 4, 8].map((i) => items[i]!.path.split('/')[3]!);
      expect(new Set(owners).size).toBe(3);
      for (const [g, owner] of owners.entries()) {
        expect(rel(items.slice(g * 4, g * 4 + 4))).toEqual(['front/1', 'side/1', 'front/2', 'side/2'].map((p) => `${owner}/hero/${p}.png`));
      }
      firsts.add(owners[0]!);
    }
    expect(firsts.size).toBeGreaterThan(1);
  });
});

describe('names and saved paths', () => {
  const t = tree({ Alpha: ['x/a/1.png'], Beta: ['y/b/2.png'] });

  it.each([
    ['the keyword', [layer({ keyword: '  cat ' })], 'cat'],
    ['the first chosen note', [layer({ selectAll: false, selected: [`${NB}/n1`] })], 'Beta'],
    [
      '"All" with layer-2 names',
      [layer(), layer({ selectAll: false, selected: [`${NB}/n0/x`, `${NB}/n1/y`, '/p/X', '/p/z', '/p/w'] })],
      'All × x・y・z',
    ],
    ['"All" twice', [layer(), layer()], 'All × All'],
  ])('the default save name from %s', (_label, layers, expected) => {
    expect(defaultSaveName(layers, t)).toBe(expected);
  });

  it.each([
    ['NB/n0/x/a/1.png', `${NB}/n0/x/a/1.png`],
    ['NB/n0/../n1/y.png', `${NB}/n1/y.png`],
    ['../x.png', null],
    ['NB/../Other/x.png', null],
    ['NB', null],
    ['NBX/x.png', null],
    [`${NB}/n0/x.png`, `${NB}/n0/x.png`],
    ['/etc/passwd', null],
    ['', null],
  ])('the saved path %j resolves to %j', (saved, expected) => {
    expect(resolveSavedPath(saved, NB, VAULT)).toBe(expected);
  });

  it('restoring drops results and selections that leave the notebook folder', () => {
    const item = (relPath: string, path = '/elsewhere'): PrismelResultItem => ({
      name: 'x.png',
      path,
      mimeType: 'image/png',
      size: '',
      folderPath: '',
      folderName: '',
      folderDepth: 0,
      layerIndex: 1,
      notebookId: 'NB1',
      relPath,
    });
    const kept = restoredResults([item('../x.png'), item('NB/n0/x/a/1.png')], NB, VAULT);
    expect(kept.map((i) => [i.path, i.folderName])).toEqual([[`${NB}/n0/x/a/1.png`, 'a']]);
    const q = restoredQuery(
      query([layer({ selectAll: false, selected: ['NB/n0', '../../etc'], customOrder: ['../x', 'NB/n1'] })]),
      NB,
      VAULT,
    );
    expect(q.layers[0]).toMatchObject({ selected: [`${NB}/n0`], customOrder: [`${NB}/n1`] });
  });
});
