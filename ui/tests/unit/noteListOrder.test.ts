import { describe, expect, it } from 'vitest';
import { entriesFromRows, isoFromMs, type NoteEntry } from '../../state/noteEntry';
import type { NoteMeta } from '../../client/records';
import {
  randomOrderKey,
  readRandomOrder,
  filterEntries,
  growRandomOrder,
  mergeByCreationTime,
  moveToEdge,
  noteDisplayTitle,
  rebuildAfterDrop,
  shuffle,
  sortEntries,
  splitPinned,
} from '../../storage/order';
import { firstRenderWindow, isWindowed, lineCount, visibleWindow } from '../../organise/windowing';
import { rankMatches, searchPlainText } from '../../storage/search';
import { clickSelection, emptySelection, escapeTarget } from '../../organise/selection';
import { noteLinkForms } from '../../organise/links';
import {
  readListFolio,
  ADD_OTHER_NOTEBOOK,
  FOLIO_MISSING,
  REMOVE_OTHER_NOTEBOOK,
  TARGET_AMBIGUOUS,
  TARGET_NOT_FOUND,
  deleteQuestion,
  folioActionError,
  folioTree,
  resolveTargets,
} from '../../organise/actions';
import { getTranslator, loadLanguage } from '../../i18n/translator';

function entry(id: string, created: number, extra: Partial<NoteEntry> = {}): NoteEntry {
  return {
    id,
    notebookId: 'nb',
    title: id,
    content: '',
    preview: '',
    path: '',
    notePath: '',
    tags: [],
    theme: '',
    isPinned: false,
    createdAt: new Date(created).toISOString(),
    updatedAt: new Date(created).toISOString(),
    createdAtMs: created,
    resources: { files: 0, images: 0 },
    isEncrypted: false,
    memberFolioIds: [],
    shardNum: 1,
    ...extra,
  };
}

describe('ISO times of the millisecond columns', () => {
  it.each([0, 951_782_400_000, 951_868_799_999, 1_709_164_800_123, 4_107_542_400_000, 253_402_300_799_999, 253_402_300_800_000, -1, 1.5])(
    '%d is written as Date writes it',
    (ms) => {
      expect(isoFromMs(ms)).toBe(new Date(ms).toISOString());
    },
  );
  it('every day of four years, at varied times', () => {
    for (let ms = 946_684_800_000; ms < 1_072_915_200_000; ms += 86_400_000 + 3_723_457)
      expect(isoFromMs(ms)).toBe(new Date(ms).toISOString());
  });
  it('times of one day, another day, and the first day again; one clock second on several days', () => {
    const day = 86_400_000;
    for (const ms of [
      day * 20_000 + 1,
      day * 20_000 + 59_999,
      day * 20_001,
      day * 20_000 + 86_399_999,
      -day,
      day * 20_000 + 3,
      day * 20_000 + 3_723_004,
      day * 20_001 + 3_723_999,
      day * 30_000 + 3_723_500,
    ])
      expect(isoFromMs(ms)).toBe(new Date(ms).toISOString());
  });
});

describe('entries of metadata rows', () => {
  const row = (id: string, created: number, trashed: number | null = null) =>
    ({
      id,
      title: id,
      preview: '',
      tags: '[]',
      theme: '',
      is_pinned: false,
      created_at: created,
      updated_at: 0,
      trashed_at: trashed,
    }) as unknown as NoteMeta;
  // The order the ISO texts give (newest first, ties in row order), whatever the times.
  const byText = (rows: NoteMeta[]) =>
    rows
      .filter((r) => r.trashed_at == null)
      .map((r) => ({ id: r.id, text: Number.isNaN(new Date(r.created_at).getTime()) ? '' : new Date(r.created_at).toISOString() }))
      .sort((a, b) => (a.text < b.text ? 1 : a.text > b.text ? -1 : 0))
      .map((e) => e.id);
  it.each([
    { name: 'ordinary times with ties and a trashed row', created: [5_000, 9_000, 5_000, 1_000, 9_000, 7_000], trashed: 3 },
    { name: 'a time before 1970', created: [5_000, -86_400_000, 9_000, 0], trashed: -1 },
    { name: 'a time past the year 9999', created: [5_000, 253_402_300_800_000, 253_402_300_799_999, 9_000], trashed: -1 },
    { name: 'a time of a fraction of a millisecond', created: [5_000, 1.5, 2, 9_000], trashed: -1 },
  ])('$name: newest first, ties kept in row order', ({ created, trashed }) => {
    const rows = created.map((c, i) => row(`n${i}`, c, i === trashed ? 1 : null));
    const got = entriesFromRows(rows, { id: 'NB', path: '/nb' });
    expect(got.map((e) => e.id)).toEqual(byText(rows));
    expect(got.map((e) => e.createdAt)).toEqual(got.map((e) => new Date(e.createdAtMs!).toISOString()));
  });
});

describe('mergeByCreationTime', () => {
  const times: Record<string, number> = { a: 50, b: 40, c: 30, n45: 45, n40: 40, n10: 10, n99: 99 };
  const key = (id: string) => times[id] ?? Number.POSITIVE_INFINITY;
  it.each([
    { name: 'no extra keeps the order', ordered: ['c', 'a', 'b'], extra: [], want: ['c', 'a', 'b'] },
    { name: 'goes before the first ordered id not newer', ordered: ['a', 'b', 'c'], extra: ['n45'], want: ['a', 'n45', 'b', 'c'] },
    { name: 'a tie puts the unordered id first', ordered: ['a', 'b', 'c'], extra: ['n40'], want: ['a', 'n40', 'b', 'c'] },
    { name: 'older than all goes last', ordered: ['a', 'b'], extra: ['n10'], want: ['a', 'b', 'n10'] },
    { name: 'an ordered id out of time order', ordered: ['c', 'a'], extra: ['n45', 'n99'], want: ['n99', 'n45', 'c', 'a'] },
    { name: 'an id without entry counts as newest', ordered: ['a'], extra: ['zz', 'n10'], want: ['zz', 'a', 'n10'] },
  ])('$name', ({ ordered, extra, want }) => {
    expect(mergeByCreationTime(ordered, extra, key)).toEqual(want);
  });
});

describe('the drop rebuild', () => {
  it.each([
    {
      name: 'upper half of a lower row',
      order: ['a', 'b', 'c', 'd'],
      shown: ['a', 'b', 'c', 'd'],
      d: 'd',
      t: 'b',
      upper: true,
      want: ['a', 'd', 'b', 'c'],
    },
    {
      name: 'lower half of the row just above changes nothing',
      order: ['a', 'b', 'c'],
      shown: ['a', 'b', 'c'],
      d: 'b',
      t: 'a',
      upper: false,
      want: ['a', 'b', 'c'],
    },
    { name: 'onto itself does nothing', order: ['a', 'b'], shown: ['a', 'b'], d: 'a', t: 'a', upper: true, want: null },
    {
      name: 'hidden ids keep their places',
      order: ['a', 'x', 'b', 'y', 'c'],
      shown: ['a', 'b', 'c'],
      d: 'a',
      t: 'c',
      upper: false,
      want: ['b', 'x', 'c', 'y', 'a'],
    },
    {
      name: 'shown ids missing from the order go in front',
      order: ['a', 'b'],
      shown: ['n', 'a', 'b'],
      d: 'b',
      t: 'n',
      upper: true,
      want: ['b', 'n', 'a'],
    },
    {
      name: 'an empty order works on the shown ids',
      order: [],
      shown: ['a', 'b', 'c'],
      d: 'a',
      t: 'c',
      upper: true,
      want: ['b', 'a', 'c'],
    },
    {
      name: 'a duplicated id in the order is refused',
      order: ['a', 'b', 'a'],
      shown: ['a', 'b'],
      d: 'a',
      t: 'b',
      upper: false,
      want: null,
    },
  ])('$name', ({ order, shown, d, t, upper, want }) => {
    expect(rebuildAfterDrop(order, shown, d, t, upper)).toEqual(want);
  });

  it('moves targets to the top or the bottom in the targets order', () => {
    expect(moveToEdge(['a', 'b', 'c', 'd'], ['c', 'a'], 'top')).toEqual(['c', 'a', 'b', 'd']);
    expect(moveToEdge(['a', 'b', 'c', 'd'], ['c', 'a'], 'bottom')).toEqual(['b', 'd', 'c', 'a']);
  });
});

describe('windowing', () => {
  it.each([
    { unpinned: 100, windowed: false },
    { unpinned: 101, windowed: true },
  ])('$unpinned unpinned entries windowed: $windowed', ({ unpinned, windowed }) => {
    expect(isWindowed(unpinned)).toBe(windowed);
  });
  it.each([
    {
      name: 'top of a list',
      lines: 450,
      h: 96,
      top: 0,
      vp: 600,
      listTop: 0,
      want: { first: 0, last: 10, topSpacer: 0, bottomSpacer: 439 * 96 },
    },
    {
      name: 'scrolled, with overscan',
      lines: 450,
      h: 96,
      top: 9600,
      vp: 600,
      listTop: 0,
      want: { first: 97, last: 110, topSpacer: 97 * 96, bottomSpacer: 339 * 96 },
    },
    {
      name: 'below a header',
      lines: 450,
      h: 40,
      top: 400,
      vp: 400,
      listTop: 200,
      want: { first: 2, last: 23, topSpacer: 80, bottomSpacer: 426 * 40 },
    },
    {
      name: 'at the end',
      lines: 120,
      h: 40,
      top: 4600,
      vp: 400,
      listTop: 0,
      want: { first: 112, last: 119, topSpacer: 112 * 40, bottomSpacer: 0 },
    },
  ])('$name', ({ lines, h, top, vp, listTop, want }) => {
    expect(visibleWindow(lines, h, top, vp, listTop)).toEqual(want);
  });
  it('first render shows lines 0..40; grid lines are rounded up', () => {
    expect(firstRenderWindow(101, 96)).toEqual({ first: 0, last: 40, topSpacer: 0, bottomSpacer: 60 * 96 });
    expect(lineCount(101, 2)).toBe(51);
  });
});

describe('sorting and filtering', () => {
  const list = [
    entry('b', 20, { title: 'b' }),
    entry('A', 30, { title: 'A' }),
    entry('a', 10, { title: 'a', updatedAt: new Date(99).toISOString() }),
    entry('c', 20, { title: 'C' }),
  ];
  const ctx = { customOrder: [], randomOrder: [] };
  it.each([
    { mode: 'newest', want: ['A', 'b', 'c', 'a'] },
    { mode: 'createdAsc', want: ['a', 'b', 'c', 'A'] },
    { mode: 'updatedDesc', want: ['a', 'A', 'b', 'c'] },
    { mode: 'titleAsc', want: ['a', 'A', 'b', 'c'] },
    { mode: 'titleDesc', want: ['c', 'b', 'A', 'a'] },
  ])('$mode is stable with its key', ({ mode, want }) => {
    expect(sortEntries(list, mode, ctx).map((e) => e.id)).toEqual(want);
  });
  it('custom merges unordered entries by creation time; random puts stored ids first', () => {
    expect(sortEntries(list, 'custom', { customOrder: ['a', 'gone', 'b'], randomOrder: [] }).map((e) => e.id)).toEqual([
      'A',
      'c',
      'a',
      'b',
    ]);
    expect(sortEntries(list, 'random', { customOrder: [], randomOrder: ['c', 'a'] }).map((e) => e.id)).toEqual(['c', 'a', 'b', 'A']);
    expect(growRandomOrder(['c'], ['b', 'c', 'a'])).toEqual(['b', 'a', 'c']);
    expect(growRandomOrder(['c'], ['c'])).toBeNull();
  });
  it.each([
    { nb: 'N', folio: 'F', key: 'noteListRandomOrder_folio_F' },
    { nb: 'N', folio: null, key: 'noteListRandomOrder_nb_N' },
    { nb: null, folio: null, key: 'noteListRandomOrder' },
  ])('random order key for notebook $nb folio $folio', ({ nb, folio, key }) => {
    expect(randomOrderKey(nb, folio)).toBe(key);
  });
  it.each([
    { stored: '["b","a",3]', want: ['b', 'a'] },
    { stored: '{"a":1}', want: [] },
    { stored: 'not json', want: [] },
    { stored: null, want: [] },
  ])('a stored random order $stored reads as $want', ({ stored, want }) => {
    expect(readRandomOrder({ getItem: () => stored }, 'k')).toEqual(want);
  });
  it('pinned entries come first in sorted order, not pin order', () => {
    const { pinned, rest } = splitPinned(sortEntries(list, 'newest', ctx), ['a', 'A']);
    expect([pinned.map((e) => e.id), rest.map((e) => e.id)]).toEqual([
      ['A', 'a'],
      ['b', 'c'],
    ]);
  });
  it('filters by folio, then by title, preview, body words and attachment names', () => {
    const notes = [
      entry('t', 1, { title: 'Quartz', memberFolioIds: ['f'] }),
      entry('p', 2, { preview: 'some QUARTZ here' }),
      entry('b', 3, { content: '<p>qua</p><b>rtz</b>', memberFolioIds: ['f'] }),
      entry('h', 4, { content: '<span class="quartz">x</span>' }),
      entry('r', 5, {
        encryptedResources: [
          { name: 'quartz.pdf', mime: 'application/pdf' },
          { name: 'quartz', isFolder: true },
        ],
      }),
      entry('f', 6, { encryptedResources: [{ name: 'quartz', isFolder: true }], memberFolioIds: ['f'] }),
    ];
    const ids = (f: Parameters<typeof filterEntries>[1]) => filterEntries(notes, f).map((e) => e.id);
    expect(ids({ folioId: null, query: ' quartz ', searchScope: 'folio' })).toEqual(['t', 'p', 'r']);
    expect(ids({ folioId: 'f', query: '', searchScope: 'folio' })).toEqual(['t', 'b', 'f']);
    expect(ids({ folioId: 'f', query: 'quartz', searchScope: 'folio' })).toEqual(['t']);
    expect(ids({ folioId: 'f', query: 'quartz', searchScope: 'notebook' })).toEqual(['t', 'p', 'r']);
  });
  it('the shuffle is a permutation and uses the random source', () => {
    const seq = [0.9, 0.1, 0.5, 0.3];
    let i = 0;
    const out = shuffle(['a', 'b', 'c', 'd', 'e'], () => seq[i++ % seq.length]!);
    expect([...out].sort()).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(out).not.toEqual(['a', 'b', 'c', 'd', 'e']);
  });
  it.each([
    { title: 'Hello', preview: '', want: 'Hello' },
    { title: '', preview: '  first line  \nsecond', want: 'first line' },
    { title: '', preview: '', want: ' ' },
    { title: 'x'.repeat(40), preview: '', want: 'x'.repeat(38) + '…' },
  ])('display title of "$title" / "$preview"', ({ title, preview, want }) => {
    expect(noteDisplayTitle({ title, preview }, 38)).toBe(want);
  });
});

describe('search text and ranking', () => {
  it('turns a body into capped lower-case words', () => {
    expect(searchPlainText('<p>Hello&nbsp;<b>World</b></p><PRE>\ncode\n</PRE>&lt;x&gt; &#65;&#x42;')).toBe('hello world <x> ab');
    expect(searchPlainText('a'.repeat(20_000))).toHaveLength(10_000);
  });
  it('ranks title, tag, then body matches with their snippets', () => {
    const body = 'x'.repeat(10) + 'needle' + 'y'.repeat(200);
    const items = [
      { note: entry('c', 1), notebookName: 'N', text: body },
      { note: entry('t', 2, { title: 'A Needle' }), notebookName: 'N', text: 'needle too' },
      { note: entry('g', 3, { tags: ['Needles', 'other', 'needle'] }), notebookName: 'N', text: '' },
      { note: entry('far', 4), notebookName: 'N', text: 'z'.repeat(100) + 'needle' },
      { note: entry('none', 5), notebookName: 'N', text: 'hay' },
    ];
    const r = rankMatches(' NEEDLE ', items, (x) => x);
    expect(r.map((x) => [x.note.id, x.matchType])).toEqual([
      ['t', 'title'],
      ['g', 'tag'],
      ['c', 'content'],
      ['far', 'content'],
    ]);
    expect(r[0]!.snippet).toBe('');
    expect(r[1]!.snippet).toBe('#Needles  #needle');
    expect(r[2]!.snippet).toBe('x'.repeat(10) + 'needle' + 'y'.repeat(90) + '…');
    expect(r[3]!.snippet).toBe('…' + 'z'.repeat(30) + 'needle');
    expect(
      rankMatches(
        'q',
        Array.from({ length: 70 }, (_, i) => ({ note: entry(`n${i}`, i), notebookName: '', text: 'q' })),
        (x) => x,
      ),
    ).toHaveLength(60);
    expect(
      rankMatches(
        'a.b',
        [
          { note: entry('dot', 1, { title: 'a.b' }), notebookName: '', text: '' },
          { note: entry('any', 2, { title: 'axb' }), notebookName: '', text: '' },
        ],
        (x) => x,
      ).map((x) => x.note.id),
    ).toEqual(['dot']);
  });
});

describe('selection and links', () => {
  const shown = ['p1', 'a', 'b', 'c', 'd'];
  it('Ctrl toggles, Shift takes the displayed range from the anchor, a plain click opens', () => {
    let s = clickSelection(emptySelection, 'b', { ctrl: false, shift: false }, shown);
    expect([[...s.next.selected], s.next.anchor, s.open]).toEqual([[], 'b', true]);
    s = clickSelection(s.next, 'p1', { ctrl: false, shift: true }, shown);
    expect([[...s.next.selected], s.open]).toEqual([['p1', 'a', 'b'], false]);
    s = clickSelection(s.next, 'a', { ctrl: true, shift: false }, shown);
    expect([[...s.next.selected], s.next.anchor]).toEqual([['p1', 'b'], 'a']);
    s = clickSelection({ ...s.next, selectAll: true }, 'd', { ctrl: false, shift: true }, shown);
    expect([[...s.next.selected], s.next.selectAll]).toEqual([['a', 'b', 'c', 'd'], false]);
  });
  it.each([
    { open: { folioPicker: true, contextMenu: true, selection: true, searchFocused: true }, want: 'folioPicker' },
    { open: { folioPicker: false, contextMenu: true, selection: true, searchFocused: true }, want: 'contextMenu' },
    { open: { folioPicker: false, contextMenu: false, selection: true, searchFocused: true }, want: 'selection' },
    { open: { folioPicker: false, contextMenu: false, selection: false, searchFocused: true }, want: 'searchField' },
    { open: { folioPicker: false, contextMenu: false, selection: false, searchFocused: false }, want: null },
  ])('Escape closes $want first', ({ open, want }) => {
    expect(escapeTarget(open)).toBe(want);
  });
  it('a note link escapes its title in the HTML form', () => {
    expect(noteLinkForms({ id: 'n1', title: 'a <b> & "c"', preview: '' }, 'P', 'Untitled')).toEqual({
      html: '<a href="quillmar://note/P/n1">a &lt;b&gt; &amp; &quot;c&quot;</a>',
      plain: 'quillmar://note/P/n1',
    });
    expect(noteLinkForms({ id: 'n1', title: '', preview: '' }, null, 'Untitled')).toEqual({ html: '[[Untitled]]', plain: '[[Untitled]]' });
    expect(noteLinkForms({ id: 'n1', title: '<i>', preview: '' }, null, 'Untitled').html).toBe('[[&lt;i&gt;]]');
  });
});

describe('action targets and questions', () => {
  const list = [entry('a', 1), entry('b', 2)];
  const all = [
    ...list,
    { ...entry('c', 3), notebookId: 'nb2' },
    { ...entry('d', 4), notebookId: 'nb2' },
    { ...entry('d', 4), notebookId: 'nb3' },
  ];
  it.each([
    {
      ids: ['a', 'b'],
      want: {
        refs: [
          { noteId: 'a', notebookId: 'nb' },
          { noteId: 'b', notebookId: 'nb' },
        ],
      },
    },
    {
      ids: ['a', 'c'],
      want: {
        refs: [
          { noteId: 'a', notebookId: 'nb' },
          { noteId: 'c', notebookId: 'nb2' },
        ],
      },
    },
    { ids: ['a', 'zz'], want: { error: TARGET_NOT_FOUND } },
    { ids: ['d'], want: { error: TARGET_AMBIGUOUS } },
  ])('targets $ids', ({ ids, want }) => {
    expect(resolveTargets(ids, list, all)).toEqual(want);
  });
  it('folio actions need notes of the folio notebook and, to remove, the folio', () => {
    const refs = [{ noteId: 'a', notebookId: 'nb' }];
    expect(folioActionError(refs, { folioId: 'f', notebookId: 'nb' }, 'add', true)).toBeNull();
    expect(folioActionError(refs, { folioId: 'f', notebookId: 'x' }, 'add', true)).toBe(ADD_OTHER_NOTEBOOK);
    expect(folioActionError(refs, { folioId: 'f', notebookId: 'x' }, 'remove', true)).toBe(REMOVE_OTHER_NOTEBOOK);
    expect(folioActionError(refs, { folioId: 'f', notebookId: 'nb' }, 'remove', false)).toBe(FOLIO_MISSING);
  });
  it('the delete question lists five titles and the rest as a count', async () => {
    await loadLanguage('en');
    const t = getTranslator('en');
    const titles: Record<string, string> = { a: 'A', b: 'B', c: 'C', d: 'D', e: 'E', f: 'F' };
    expect(deleteQuestion(t, ['a', 'b', 'c', 'g', 'e', 'f'], (id) => titles[id] ?? null)).toBe(
      'Move 6 selected notes to trash?\n\nA\nB\nC\ng\nE\n…and 1 more',
    );
    expect(deleteQuestion(t, ['a', 'b'], (id) => titles[id] ?? null)).toBe('Move 2 selected notes to trash?\n\nA\nB');
    expect(deleteQuestion(t, ['a'], (id) => titles[id] ?? null)).toBe('Move "A" to the Trash?');
  });
  it('the folio picker tree: depth first, indented, filtered; a parent loop is still shown', () => {
    const folios = [
      { id: 'r2', name: 'Second' },
      { id: 'c1', name: 'Child', parentId: 'r1' },
      { id: 'r1', name: 'First' },
      { id: 'g1', name: 'Grandchild', parentId: 'c1' },
      { id: 'o1', name: 'Orphan', parentId: 'gone' },
      { id: 'l1', name: 'Loop A', parentId: 'l2' },
      { id: 'l2', name: 'Loop B', parentId: 'l1' },
    ];
    expect(folioTree(folios, '').map((x) => `${x.folio.id}:${x.indent}`)).toEqual([
      'r2:12',
      'r1:12',
      'c1:24',
      'g1:36',
      'o1:12',
      'l1:12',
      'l2:24',
    ]);
    expect(folioTree(folios, 'CHILD').map((x) => x.folio.id)).toEqual(['c1', 'g1']);
  });
  it.each([
    {
      f: { id: 'f', name: 'N', parent_id: 'p', view_mode: 'compact', sort_mode: null, pinned_note_ids: '["a",3,"b"]' },
      want: { id: 'f', name: 'N', emoji: null, parentId: 'p', viewMode: 'compact', sortMode: null, pinnedNoteIds: ['a', 'b'] },
    },
    {
      f: { id: 'f', parentId: 'p', viewMode: 'list', sortMode: 'custom', pinnedNoteIds: ['x'], emoji: '⭐' },
      want: { id: 'f', name: '', emoji: '⭐', parentId: 'p', viewMode: 'list', sortMode: 'custom', pinnedNoteIds: ['x'] },
    },
    {
      f: { id: 'f', pinned_note_ids: 'not json' },
      want: { id: 'f', name: '', emoji: null, parentId: null, viewMode: null, sortMode: null, pinnedNoteIds: undefined },
    },
  ])('reads folio record $#', ({ f, want }) => {
    expect(readListFolio(f)).toEqual(want);
  });
});
