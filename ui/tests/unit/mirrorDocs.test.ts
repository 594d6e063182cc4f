// The mirror documents as values: tie-breaks, shadowing, the base of a write for every pair
// of side states, and the exact text a document is written as.

import { describe, expect, it } from 'vitest';
import {
  chooseApply,
  chooseBase,
  classifyText,
  effectiveEntries,
  metaBeats,
  orderBeats,
  pinBeats,
  readMetaDoc,
  readOrderDoc,
  readPinDoc,
  serialiseMetaDoc,
  serialiseOrderDoc,
  serialisePinDoc,
  setMetaField,
  setPin,
  type PinEntry,
  type SideState,
} from '../../client/mirrorDocs';

const pin = (pinned: boolean, changedAt: number): PinEntry => ({
  scope: 'notebook',
  folioId: null,
  noteId: 'n',
  pinned,
  changedAt,
  rest: {},
});
const order = (noteIds: string[], changedAt: number) => ({ scope: 'nb:x', noteIds, changedAt, rest: {} });

describe('last writer wins with fixed tie-breaks', () => {
  it.each([
    ['later pin wins', pin(true, 2), pin(false, 1), true],
    ['earlier unpin loses', pin(false, 1), pin(true, 2), false],
    ['equal time: unpinned beats pinned', pin(false, 5), pin(true, 5), true],
    ['equal time: pinned never beats unpinned', pin(true, 5), pin(false, 5), false],
  ])('pins: %s', (_, a, b, wins) => {
    expect(pinBeats(a, b)).toBe(wins);
    // Whichever of the two comes first in a file, the same one is kept.
    const doc = (first: PinEntry, second: PinEntry) => readPinDoc({ version: 1, pins: [first, second].map(({ rest, ...p }) => p) });
    const winner = wins ? a : b;
    for (const d of [doc(a, b), doc(b, a)])
      expect([...d.known.values()][0]).toMatchObject({ pinned: winner.pinned, changedAt: winner.changedAt });
  });

  it.each([
    ['later order wins', order(['a'], 2), order(['b'], 1), true],
    ['equal time: greater joined text wins', order(['b'], 3), order(['a', 'z'], 3), true],
    ['equal time: a prefix loses', order(['a'], 3), order(['a', 'b'], 3), false],
    // U+FF5E is below U+1F600 by code point, above its surrogate by UTF-16 unit.
    ['equal time: compared by code points', order(['\u{1F600}'], 3), order(['\uFF5E'], 3), true],
  ])('orders: %s', (_, a, b, wins) => expect(orderBeats(a, b)).toBe(wins));

  it.each([
    ['later value wins', { value: 'a', changedAt: 2 }, { value: 'z', changedAt: 1 }, true],
    ['equal time: greater text wins', { value: 'b', changedAt: 1 }, { value: 'a', changedAt: 1 }, true],
    ['equal time: null counts as the empty text', { value: null, changedAt: 1 }, { value: '', changedAt: 1 }, false],
    ['equal time: any text beats null', { value: 'x', changedAt: 1 }, { value: null, changedAt: 1 }, true],
    ['equal time: 1 beats 0', { value: 1 as const, changedAt: 1 }, { value: 0 as const, changedAt: 1 }, true],
  ])('meta fields: %s', (_, a, b, wins) => expect(metaBeats(a, b)).toBe(wins));
});

describe('opaque items', () => {
  it('a newer opaque item with the same key hides the known one; an older one does not', () => {
    const doc = readPinDoc({
      version: 1,
      pins: [
        { scope: 'notebook', folioId: null, noteId: 'a', pinned: true, changedAt: 10 },
        { scope: 'notebook', folioId: null, noteId: 'a', changedAt: 20 },
        { scope: 'notebook', folioId: null, noteId: 'b', pinned: true, changedAt: 10 },
        { scope: 'notebook', folioId: null, noteId: 'b', pinned: 'yes', changedAt: 5 },
      ],
    });
    expect(effectiveEntries(doc).map((e) => e.noteId)).toEqual(['b']);
    expect(doc.opaque).toHaveLength(2);
  });

  it('a new change removes same-key opaque items, outdates them and keeps unknown keys', () => {
    const doc = readPinDoc({ version: 1, pins: [{ scope: 'folio', folioId: 'f', noteId: 'a', changedAt: 99.5, tag: 'kept' }] });
    setPin(doc, { scope: 'folio', folioId: 'f', noteId: 'a', pinned: true }, 50);
    expect(doc.opaque).toEqual([]);
    expect([...doc.known.values()]).toEqual([
      { scope: 'folio', folioId: 'f', noteId: 'a', pinned: true, changedAt: 100, rest: { tag: 'kept' } },
    ]);
  });

  it('meta: a seed never replaces an existing field, a change outdates the held one', () => {
    const doc = readMetaDoc({
      version: 1,
      metas: [
        {
          noteId: 'n',
          fields: [
            { field: 'tags', value: '["a"]', changedAt: 500 },
            { field: 'title', value: 7, changedAt: 3 },
          ],
        },
      ],
    });
    expect(setMetaField(doc, 'n', 'tags', { value: '["b"]', changedAt: 0, ifAbsent: true })).toBe(false);
    expect(setMetaField(doc, 'n', 'title', { value: 'T', changedAt: 0, ifAbsent: true })).toBe(false);
    expect(setMetaField(doc, 'n', 'tags', { value: '["a"]', changedAt: 900, ifAbsent: false })).toBe(false);
    expect(setMetaField(doc, 'n', 'tags', { value: '["c"]', changedAt: 100, ifAbsent: false })).toBe(true);
    expect(doc.notes.get('n')!.fields.get('tags')!.changedAt).toBe(501);
  });
});

describe('the base of a write and the side a reconcile applies', () => {
  const states: SideState[] = ['ok', 'missing', 'corrupt', 'future', 'undecodable'];
  // [main, bak] -> [base, rotate, warning]
  const expected: Record<string, [string | null, boolean, string | null]> = {
    'ok/ok': ['main', true, null],
    'ok/missing': ['main', true, null],
    'ok/corrupt': ['main', true, null],
    'ok/future': ['main', false, 'bak-future'],
    'ok/undecodable': ['main', true, null],
    'missing/ok': ['bak', false, null],
    'missing/missing': ['empty', true, null],
    'missing/corrupt': [null, false, 'missing-bak'],
    'missing/future': [null, false, 'missing-bak'],
    'missing/undecodable': [null, false, null],
    'corrupt/ok': ['bak', false, 'corrupt-use-bak'],
  };
  for (const main of states) {
    for (const bak of states) {
      const want =
        expected[`${main}/${bak}`] ??
        (main === 'corrupt' ? [null, false, 'corrupt-no-bak'] : main === 'future' ? [null, false, 'future'] : [null, false, null]);
      it(`main ${main}, .bak ${bak}`, () => {
        const c = chooseBase(main, () => ({ state: bak, readError: false }));
        expect([c.base, c.base === null ? false : c.rotate, c.warn]).toEqual(want);
      });
    }
  }

  it('a .bak that could not be read stops the rotation only', () => {
    expect(chooseBase('ok', () => ({ state: 'undecodable', readError: true }))).toEqual({ base: 'main', rotate: false, warn: null });
    expect(chooseBase('missing', () => ({ state: 'undecodable', readError: true }))).toEqual({ base: null, warn: null });
  });

  it.each([
    ['ok', 'corrupt', 'main', null, false],
    ['undecodable', 'ok', null, null, true],
    ['future', 'ok', null, 'future', false],
    ['missing', 'ok', 'bak', null, false],
    ['missing', 'future', null, null, false],
    ['corrupt', 'ok', 'bak', null, false],
    ['corrupt', 'missing', null, 'corrupt-no-bak', false],
  ] as const)('apply: main %s, .bak %s', (main, bak, use, warn, deferred) => {
    expect(chooseApply(main, () => ({ state: bak, readError: false }))).toEqual({ use, warn, deferred });
  });
});

describe('reading and writing the text', () => {
  it.each([
    ['not JSON', '{', 'corrupt'],
    ['not an object', '[1]', 'corrupt'],
    ['version not an integer', '{"version":1.5,"pins":[]}', 'corrupt'],
    ['items not an array', '{"version":1,"pins":{}}', 'corrupt'],
    ['a newer version', '{"version":2,"pins":"anything"}', 'future'],
    ['an encrypted blob', '{"nonce":"00","ciphertext":"11"}', 'blob'],
    ['a good document', '{"version":1,"pins":[]}', 'ok'],
  ])('%s', (_, text, state) => {
    const c = classifyText(text, 'pinindex');
    expect(c.kind === 'doc' ? c.state : c.kind).toBe(state);
  });

  it('pins: version first, items by UTF-16 key, opaque items after, top-level keys kept in order', () => {
    const text = JSON.stringify({
      extra: { a: 1 },
      version: 1,
      pins: [
        { scope: 'notebook', folioId: null, noteId: '\uFF5E', pinned: true, changedAt: 1 },
        'junk',
        { scope: 'notebook', folioId: null, noteId: '\u{1F600}', pinned: false, changedAt: 2, note: 'x' },
      ],
      later: true,
    });
    const c = classifyText(text, 'pinindex');
    if (c.kind !== 'doc') throw new Error('not a document');
    expect(serialisePinDoc(readPinDoc(c.obj))).toBe(
      JSON.stringify(
        {
          version: 1,
          pins: [
            { scope: 'notebook', folioId: null, noteId: '\u{1F600}', pinned: false, changedAt: 2, note: 'x' },
            { scope: 'notebook', folioId: null, noteId: '\uFF5E', pinned: true, changedAt: 1 },
            'junk',
          ],
          extra: { a: 1 },
          later: true,
        },
        null,
        2,
      ),
    );
  });

  it('top-level keys keep the order of the text, numeric-looking ones too', () => {
    const text = '{"z": {"5": 1}, "version": 1, "7": "seven", "orders": [], "a\\"b": [1, {"x": 2}], "7": "again"}';
    const c = classifyText(text, 'orderindex');
    if (c.kind !== 'doc') throw new Error('not a document');
    const want =
      '{\n  "version": 1,\n  "orders": [],\n  "z": {\n    "5": 1\n  },\n  "7": "again",\n  "a\\"b": [\n    1,\n    {\n      "x": 2\n    }\n  ]\n}';
    expect(serialiseOrderDoc(readOrderDoc(c.obj))).toBe(want);
    expect(JSON.parse(want)).toEqual(JSON.parse(text));
  });

  it('orders: several items of one scope collapse into the winner', () => {
    const doc = readOrderDoc({
      version: 1,
      orders: [
        { scope: 'nb:a', noteIds: ['x'], changedAt: 1 },
        { scope: 'nb:a', noteIds: ['y'], changedAt: 1 },
        { scope: 'other', noteIds: [] },
      ],
    });
    expect(JSON.parse(serialiseOrderDoc(doc)).orders).toEqual([
      { scope: 'nb:a', noteIds: ['y'], changedAt: 1 },
      { scope: 'other', noteIds: [] },
    ]);
  });

  it('metas: notes and fields by code points, then opaque fields, the note keys, opaque notes; empty notes dropped', () => {
    const doc = readMetaDoc({
      version: 1,
      metas: [
        { noteId: '\u{1F600}', fields: [{ field: 'title', value: 'e', changedAt: 1 }] },
        {
          noteId: '\uFF5E',
          fields: [
            { field: 'title', value: 't', changedAt: 1 },
            { field: 'bogus', value: 1, changedAt: 1 },
            { field: 'is_liked', value: 1, changedAt: 2 },
          ],
          pos: 3,
        },
        { noteId: 'gone', fields: [] },
        { fields: [] },
      ],
    });
    expect(JSON.parse(serialiseMetaDoc(doc)).metas).toEqual([
      {
        noteId: '\uFF5E',
        fields: [
          { field: 'is_liked', value: 1, changedAt: 2 },
          { field: 'title', value: 't', changedAt: 1 },
          { field: 'bogus', value: 1, changedAt: 1 },
        ],
        pos: 3,
      },
      { noteId: '\u{1F600}', fields: [{ field: 'title', value: 'e', changedAt: 1 }] },
      { fields: [] },
    ]);
  });
});
