// The sidebar's pure rules: trash state through ancestors, the hashtag rewrite of a renamed
// tag, names and positions of folio copies, the orders after drops, the parent picker and
// the managers' sorts, and the plain folio row mapping.

import { describe, expect, it } from 'vitest';
import type { FolioRow } from '../../client/records';
import { hasTrashedAncestor, folioToRow, partitionLoadedFolios, rowToFolio, type Folio } from '../../storage/folioRows';
import { reorderedFolioIds } from '../../storage/folioStorage';
import { foliosToCopy, planFolioCopies, uniqueCopyName } from '../../organise/copyFolio';
import { descendantsOf, siblingOrderAfterDrop } from '../../organise/FolioTree';
import { notebookOrderAfterDrop } from '../../organise/NotebookRow';
import { parentChoices } from '../../organise/FolioDialog';
import { deriveTags, renamedTagList, rewriteHashtags, sortFacets, sortTags } from '../../organise/tags';
import { resetSidebarPorts, sidebarPorts, SidebarPortUnplugged } from '../../organise/sidebarPorts';

const T = '2026-01-01T00:00:00.000Z';
const folio = (id: string, parentId: string | null, extra: Partial<Folio> = {}): Folio => ({
  id,
  notebookId: 'NB',
  name: id.toUpperCase(),
  parentId,
  createdAt: T,
  updatedAt: T,
  ...extra,
});

describe('trash state through the ancestors', () => {
  const chain = (n: number, trashedAt: number | undefined) =>
    Array.from({ length: n }, (_, i) => folio(`f${i}`, i === 0 ? null : `f${i - 1}`, i === 0 && trashedAt ? { trashedAt } : {}));
  it.each([
    ['own trashedAt', [folio('a', null, { trashedAt: 1 })], 'a', true],
    ['trashed parent', [folio('a', null, { trashedAt: 1 }), folio('b', 'a')], 'b', true],
    ['trashed grandparent', [folio('a', null, { trashedAt: 1 }), folio('b', 'a'), folio('c', 'b')], 'c', true],
    ['missing parent', [folio('b', 'gone')], 'b', false],
    ['two-folio cycle', [folio('x', 'y'), folio('y', 'x')], 'x', false],
    ['self cycle', [folio('s', 's')], 's', false],
    ['cycle above a trashed one is not reached', [folio('x', 'y'), folio('y', 'x'), folio('c', 'x')], 'c', false],
    ['trashed root 32 steps up', chain(33, 5), 'f32', true],
    ['trashed root 33 steps up is beyond the walk', chain(34, 5), 'f33', false],
  ] as const)('%s', (_name, list, id, trashed) => {
    const byId = new Map(list.map((f) => [f.id, f]));
    expect(hasTrashedAncestor(byId.get(id)!, byId)).toBe(trashed);
  });

  it('partitions a trashed parent with its children; a cycle stays active', () => {
    const { active, trashed } = partitionLoadedFolios([
      folio('a', null, { trashedAt: 1 }),
      folio('b', 'a'),
      folio('x', 'y'),
      folio('y', 'x'),
      folio('r', null),
    ]);
    expect(trashed.map((f) => f.id)).toEqual(['a', 'b']);
    expect(active.map((f) => f.id)).toEqual(['x', 'y', 'r']);
  });
});

describe('the hashtag rewrite of a renamed tag', () => {
  it.each([
    ['followed by a space', '<p>#foo bar</p>', '<p>#bar bar</p>'],
    ['followed by the ideographic full stop', '<p>#foo。</p>', '<p>#bar。</p>'],
    ['at the end of the text', '<p>x #foo</p>', '<p>x #bar</p>'],
    ['before a closing tag', '<p><strong>#foo</strong></p>', '<p><strong>#bar</strong></p>'],
    ['every occurrence', '<p>#foo, #foo!</p>', '<p>#bar, #bar!</p>'],
    ['followed by a letter', '<p>#foobar</p>', '<p>#foobar</p>'],
    ['followed by a digit', '<p>#foo1</p>', '<p>#foo1</p>'],
    ['followed by "_"', '<p>#foo_x</p>', '<p>#foo_x</p>'],
    ['followed by "-"', '<p>#foo-x</p>', '<p>#foo-x</p>'],
    ['followed by hiragana', '<p>#fooの</p>', '<p>#fooの</p>'],
    ['followed by katakana', '<p>#fooタグ</p>', '<p>#fooタグ</p>'],
    ['followed by a kanji', '<p>#foo漢</p>', '<p>#foo漢</p>'],
    ['inside code', '<p><code>#foo</code> #foo</p>', '<p><code>#foo</code> #bar</p>'],
    ['inside pre', '<pre>#foo\n</pre><p>#foo</p>', '<pre>#foo\n</pre><p>#bar</p>'],
    ['inside code inside pre', '<pre><code>#foo</code></pre>', '<pre><code>#foo</code></pre>'],
    ['in an attribute', '<a href="#foo">x</a>', '<a href="#foo">x</a>'],
  ])('%s', (_name, html, expected) => {
    expect(rewriteHashtags(html, 'foo', 'bar')).toBe(expected);
  });

  it('escapes what it matches and what it writes', () => {
    expect(rewriteHashtags('<p>#a&amp;b x</p>', 'a&b', 'c<d')).toBe('<p>#c&lt;d x</p>');
    expect(rewriteHashtags('<p>#a.c #abc</p>', 'a.c', '$1')).toBe('<p>#$1 #abc</p>');
    expect(rewriteHashtags('<p>#日本 #日本語</p>', '日本', 'にほん')).toBe('<p>#にほん #日本語</p>');
  });

  it('keeps a renamed tag list free of repeats', () => {
    expect(renamedTagList(['foo', 'x', 'bar'], 'foo', 'bar')).toEqual(['bar', 'x']);
  });
});

describe('folio copies', () => {
  it.each([
    ['free', [], 'A'],
    ['taken', ['A'], 'A_2'],
    ['taken with _2', ['A', 'A_2'], 'A_3'],
    ['a gap is filled', ['A', 'A_3'], 'A_2'],
  ])('the name when %s', (_n, taken, expected) => {
    expect(uniqueCopyName('A', new Set(taken))).toBe(expected);
  });

  it('plans the copy at the root, children under their copies, names and positions per parent', () => {
    const source = [
      folio('a', null, { name: 'A', color: '#F59E0B', pinnedNoteIds: ['n1'] }),
      folio('b', 'a', { name: 'B' }),
      folio('old', 'a', { trashedAt: 1 }),
      folio('c', 'b', { name: 'C' }),
      folio('d', 'a', { name: 'B' }),
    ];
    const toCopy = foliosToCopy(source, 'a', true);
    expect(toCopy.map((f) => f.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(foliosToCopy(source, 'a', false).map((f) => f.id)).toEqual(['a']);
    let n = 0;
    const plan = planFolioCopies(
      toCopy,
      [
        { id: 'x', name: 'A', parentId: null, sortOrder: 4 },
        { id: 'y', name: 'A_2', parentId: null, sortOrder: 1 },
      ],
      'DEST',
      T,
      () => `new${n++}`,
    );
    expect(plan.map((p) => [p.folio.id, p.folio.name, p.folio.parentId, p.sortOrder])).toEqual([
      ['new0', 'A_3', null, 5],
      ['new1', 'B', 'new0', 0],
      ['new2', 'C', 'new1', 0],
      ['new3', 'B_2', 'new0', 1],
    ]);
    expect(plan[0]!.folio).toMatchObject({ notebookId: 'DEST', color: '#F59E0B', createdAt: T });
    expect(plan[0]!.folio.pinnedNoteIds).toBeUndefined();
  });

  it('an unplugged note copy fails loudly', () => {
    resetSidebarPorts();
    expect(() => sidebarPorts().moveNoteToNotebook(null as never, null as never, null as never, '', null, null, [])).toThrow(
      SidebarPortUnplugged,
    );
    expect(() => sidebarPorts().lockNotebook('x')).toThrow(SidebarPortUnplugged);
  });
});

describe('orders after drops', () => {
  const active = [folio('r1', null), folio('c1', 'r1'), folio('r2', null), folio('c2', 'r1'), folio('r3', null)];
  it.each([
    ['the given order in the siblings places', null, ['r3', 'r1', 'r2'], ['r3', 'c1', 'r1', 'c2', 'r2']],
    ['siblings left out follow the listed ones', null, ['r2'], ['r2', 'c1', 'r1', 'c2', 'r3']],
    ['ids that are no siblings are dropped', 'r1', ['c2', 'r2', 'c1'], ['r1', 'c2', 'r2', 'c1', 'r3']],
  ] as const)('reorder: %s', (_n, parent, ids, expected) => {
    expect(reorderedFolioIds(active, parent, ids)).toEqual(expected);
  });

  it.each([
    [['a', 'b', 'c'], 'c', 'a', true, ['c', 'a', 'b']],
    [['a', 'b', 'c'], 'a', 'c', false, ['b', 'c', 'a']],
    [['a', 'b', 'c'], 'a', 'b', true, ['a', 'b', 'c']],
    [['a', 'b', 'c'], 'a', 'b', false, ['b', 'a', 'c']],
  ])('folio drop %j: %s on %s (upper %s)', (ids, dragged, target, upper, expected) => {
    expect(siblingOrderAfterDrop(ids, dragged, target, upper)).toEqual(expected);
  });

  it.each([
    [['a', 'b', 'c'], 'c', 'a', ['c', 'a', 'b']],
    [['a', 'b', 'c'], 'a', 'c', ['b', 'c', 'a']],
    [['a', 'b', 'c'], 'b', 'b', ['a', 'b', 'c']],
  ])('notebook drop %j: %s on %s', (ids, dragged, target, expected) => {
    expect(notebookOrderAfterDrop(ids, dragged, target)).toEqual(expected);
  });

  it('the parent picker leaves out the folio and all its descendants', () => {
    const list = [folio('a', null), folio('b', 'a'), folio('c', 'b'), folio('d', null), folio('x', 'y'), folio('y', 'x')];
    expect(parentChoices(list, list[0]!).map((f) => f.id)).toEqual(['d', 'x', 'y']);
    expect(parentChoices(list, null)).toHaveLength(6);
    expect(descendantsOf(list, 'x').map((f) => f.id)).toEqual(['y']);
  });
});

describe('the managers', () => {
  const notes = [{ tags: ['b', 'a', 'a'] }, { tags: ['b'] }, { tags: ['Äpfel', 'c10'] }, { tags: ['c9'] }];
  it('counts each note once per tag and sorts by count or by name', () => {
    const tags = deriveTags(notes);
    expect(tags.find((t) => t.name === 'a')!.noteCount).toBe(1);
    expect(sortTags(tags, 'count', 'desc').map((t) => t.name)[0]).toBe('b');
    expect(sortTags(tags, 'name', 'asc').map((t) => t.name)).toEqual(['a', 'Äpfel', 'b', 'c9', 'c10']);
    expect(sortTags(tags, 'name', 'desc').map((t) => t.name)[0]).toBe('c10');
  });
  it('sorts facets by name or option count', () => {
    const defs = [
      { id: '1', name: 'b', options: ['x'] },
      { id: '2', name: 'a', options: ['x', 'y', 'z'] },
      { id: '3', name: 'c', options: [] },
    ];
    expect(sortFacets(defs, 'name', 'asc').map((d) => d.name)).toEqual(['a', 'b', 'c']);
    expect(sortFacets(defs, 'options', 'desc').map((d) => d.name)).toEqual(['a', 'b', 'c']);
    expect(sortFacets(defs, 'options', 'asc').map((d) => d.name)).toEqual(['c', 'b', 'a']);
  });
});

describe('the plain folio row', () => {
  const row = (fields: Partial<FolioRow>): FolioRow =>
    ({
      id: 'f1',
      notebook_id: 'NB',
      name: 'Work',
      parent_id: null,
      emoji: '📁',
      color: '#F59E0B',
      pinned_note_ids: null,
      encrypted_name_nonce: null,
      encrypted_name_ciphertext: null,
      encrypted_emoji_nonce: null,
      encrypted_emoji_ciphertext: null,
      sort_order: 3,
      created_at: T,
      updated_at: T,
      view_mode: null,
      sort_mode: null,
      trashed_at: null,
      ...fields,
    }) as FolioRow;
  it.each([
    ['pins as a list of strings', { pinned_note_ids: '["a",1,"b",null]' }, { pinnedNoteIds: ['a', 'b'] }],
    ['unparsable pins are ignored', { pinned_note_ids: '[oops' }, { pinnedNoteIds: undefined }],
    [
      'trash time and view settings',
      { trashed_at: 7, view_mode: 'grid', sort_mode: 'title' },
      { trashedAt: 7, viewMode: 'grid', sortMode: 'title' },
    ],
    ['no emoji and no colour', { emoji: null, color: null }, { emoji: undefined, color: undefined }],
  ] as const)('%s', async (_n, fields, expected) => {
    const f = await rowToFolio(row(fields), 'NB', false);
    const present = Object.fromEntries(Object.entries(expected).filter(([, v]) => v !== undefined));
    expect(f).toMatchObject({ id: 'f1', name: 'Work', ...present });
    for (const [k, v] of Object.entries(expected)) if (v === undefined) expect(k in f).toBe(false);
  });
  it('writes back what it read, pins as JSON or null, no sealed columns', async () => {
    const f = await rowToFolio(row({ pinned_note_ids: '["a"]' }), 'NB', false);
    expect(await folioToRow(f, false)).toMatchObject({ name: 'Work', emoji: '📁', pinned_note_ids: '["a"]', encrypted_name_nonce: null });
    expect((await folioToRow({ ...f, pinnedNoteIds: [] }, false)).pinned_note_ids).toBeNull();
  });
});
