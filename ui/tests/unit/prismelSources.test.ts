import { describe, expect, it } from 'vitest';
import type { NoteEntry } from '../../state/noteEntry';
import type { Candidate, PrismelLayer } from '../../storage/prismelEngine';
import { inCustomOrder, savedOrder } from '../../organise/PrismelReorder';
import { chosenNotes, sourceRows, type PrismelSource } from '../../organise/prismelSources';

const note = (id: string, extra: Partial<NoteEntry> = {}) =>
  ({
    id,
    title: `Note ${id}`,
    preview: '',
    tags: [],
    memberFolioIds: [],
    resources: { files: 2, images: 1 },
    isEncrypted: false,
    ...extra,
  }) as NoteEntry;
const notes = [
  note('a', { tags: ['cat', 'dog'], memberFolioIds: ['f1'], facetValues: { mood: 'calm' } }),
  note('b', { tags: ['cat'], facetValues: { mood: 'loud' } }),
  note('c', { title: '', isEncrypted: true, encryptedResources: [{ id: 'r1' }, { id: 'r2' }], memberFolioIds: ['f1', 'f2'] }),
];
const folios = [
  { id: 'f2', name: 'Zeta', emoji: '🌙' },
  { id: 'f1', name: 'Alpha' },
  { id: 'f3', name: 'Empty' },
];
const facets = [{ id: 'mood', name: 'Mood', options: ['loud', 'calm', 'unused'] }];

describe('the sources of the first step', () => {
  it.each<[PrismelSource, string, [string, string, number][]]>([
    [
      'note',
      '',
      [
        ['a', 'Note a', 2],
        ['b', 'Note b', 2],
        ['c', 'Untitled', 2],
      ],
    ],
    ['note', 'NOTE B', [['b', 'Note b', 2]]],
    [
      'folio',
      '',
      [
        ['folio:f1', 'Alpha', 2],
        ['folio:f2', 'Zeta', 1],
      ],
    ],
    [
      'tag',
      '',
      [
        ['tag:cat', 'cat', 2],
        ['tag:dog', 'dog', 1],
      ],
    ],
    [
      'facet',
      '',
      [
        ['facet:mood:loud', 'loud', 1],
        ['facet:mood:calm', 'calm', 1],
      ],
    ],
    [
      'facet',
      'mood',
      [
        ['facet:mood:loud', 'loud', 1],
        ['facet:mood:calm', 'calm', 1],
      ],
    ],
    ['facet', 'cal', [['facet:mood:calm', 'calm', 1]]],
  ])('%s rows filtered by %j', (source, filter, expected) => {
    expect(sourceRows(source, notes, folios, facets, filter, 'Untitled').map((r) => [r.key, r.label, r.count])).toEqual(expected);
  });

  it('the chosen notes are the union of the checked rows, each once', () => {
    const rows = [...sourceRows('folio', notes, folios, facets, '', 'U'), ...sourceRows('tag', notes, folios, facets, '', 'U')];
    expect(chosenNotes(rows, new Set(['folio:f1', 'tag:cat']), notes).map((n) => n.id)).toEqual(['a', 'b', 'c']);
    expect(chosenNotes(rows, new Set(['folio:f2']), notes).map((n) => n.id)).toEqual(['c']);
  });
});

describe('the reorder dialog', () => {
  const c = (name: string, ...paths: string[]): Candidate => ({ key: name, name, kind: 'folder', paths });
  const layer: PrismelLayer = { id: 'l', type: 'folder', selected: [], selectAll: true, sort: 'asc' };
  const candidates = [c('a', '/n1/a', '/n2/A'), c('b', '/n1/b'), c('c', '/n1/c')];

  it('lists the custom order first, the unknown ones after by name', () => {
    expect(inCustomOrder(candidates, ['/n1/c', '/N2/a']).map((x) => x.name)).toEqual(['c', 'a', 'b']);
  });

  it.each([
    ['all checked', ['a', 'b', 'c'], { selectAll: true, selected: [] }],
    ['some checked', ['a', 'c'], { selectAll: false, selected: ['/n1/c', '/n1/a', '/n2/A'] }],
  ])('saves every path in order and, with %s, the selection', (_label, checked, expected) => {
    const items = inCustomOrder(candidates, ['/n1/c']);
    expect(savedOrder(layer, items, new Set(checked))).toEqual({
      ...layer,
      customOrder: ['/n1/c', '/n1/a', '/n2/A', '/n1/b'],
      ...expected,
    });
  });
});
