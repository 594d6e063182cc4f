// The folio and facet mirror documents as values: the readers' fallbacks, the parent rule
// and the last-writer choice on equal times.

import { describe, expect, it } from 'vitest';
import { conflictCopyNames } from '../../client/mirrorReconcile';
import {
  chooseFolioValues,
  compareTimes,
  parseFacetMirror,
  parseFolioMirror,
  safeParentOf,
  type FolioValues,
} from '../../storage/folioMirrorDocs';

describe('folio mirror documents', () => {
  it('reads entries with their fallbacks; the first entry of an id wins; version 2 stamps are ignored', () => {
    const text = JSON.stringify({
      version: 2,
      folios: [
        {
          id: 'a',
          notebook_id: 5,
          name: null,
          parent_id: '',
          emoji: '',
          color: 3,
          pinned_note_ids: ['x'],
          sort_order: 'high',
          created_at: 1,
          trashed_at: 12.9,
          view_mode: '',
          stamps: { name: 4 },
        },
        { id: 'a', name: 'second' },
        { id: '' },
        'nope',
        { id: 'b', name: 'B', parent_id: 'a', sort_order: 2, trashed_at: '3' },
      ],
    });
    expect(parseFolioMirror(text)).toEqual([
      {
        id: 'a',
        notebook_id: '',
        name: '',
        parent_id: null,
        emoji: null,
        color: null,
        pinned_note_ids: null,
        sort_order: 0,
        created_at: '',
        updated_at: '',
        view_mode: null,
        sort_mode: null,
        trashed_at: 12,
      },
      {
        id: 'b',
        notebook_id: '',
        name: 'B',
        parent_id: 'a',
        emoji: null,
        color: null,
        pinned_note_ids: null,
        sort_order: 2,
        created_at: '',
        updated_at: '',
        view_mode: null,
        sort_mode: null,
        trashed_at: null,
      },
    ]);
    for (const bad of ['{', '[]', '{"version":1}', '{"folios":{}}']) expect(parseFolioMirror(bad), bad).toBeNull();
    expect(
      parseFacetMirror(
        JSON.stringify({
          version: 1,
          facets: [
            { id: 'f', options: ['a', 1, 'b'], sortOrder: '1' },
            { id: 'g', options: 'a' },
          ],
        }),
      ),
    ).toEqual([
      { id: 'f', name: '', options: ['a', 'b'], sortOrder: 0, createdAt: '', updatedAt: '' },
      { id: 'g', name: '', options: [], sortOrder: 0, createdAt: '', updatedAt: '' },
    ]);
  });

  it('keeps a parent only when the chain above it ends at the root within 32 steps', () => {
    const chain = (n: number) =>
      new Map<string, string | null>(Array.from({ length: n }, (_, i) => [`c${i}`, i === 0 ? null : `c${i - 1}`]));
    const cases: [string, string | null, Map<string, string | null>, string | null][] = [
      ['f', null, new Map(), null],
      ['f', 'f', new Map([['f', null]]), null],
      ['f', 'gone', new Map(), null],
      ['f', 'p', new Map([['p', 'q']]), null],
      [
        'f',
        'p',
        new Map([
          ['p', 'f'],
          ['f', 'p'],
        ]),
        null,
      ],
      [
        'f',
        'p',
        new Map([
          ['p', 'q'],
          ['q', 'p'],
        ]),
        null,
      ],
      ['f', 'p', new Map([['p', null]]), 'p'],
      ['f', 'c32', chain(33), 'c32'],
      ['f', 'c33', chain(34), null],
    ];
    for (const [id, parent, map, want] of cases) expect(safeParentOf(id, parent, map), `${id} under ${parent}`).toBe(want);
  });

  it('on equal times takes the greater texts by code points, the larger order and the later trash time', () => {
    const base: FolioValues = {
      name: 'Alpha',
      parent_id: null,
      emoji: null,
      color: '#000000',
      sort_order: 1,
      updated_at: '2026-01-01T00:00:00.000Z',
      trashed_at: null,
    };
    expect(chooseFolioValues(base, { ...base, name: 'Zeta', emoji: '😀', sort_order: 0, trashed_at: 7, parent_id: 'p' })).toEqual({
      ...base,
      name: 'Zeta',
      emoji: '😀',
      trashed_at: 7,
      parent_id: 'p',
    });
    // U+FF5E sorts below an astral character by code points, above it by UTF-16 units.
    expect(chooseFolioValues({ ...base, name: '\uff5e' }, { ...base, name: '😀' })!.name).toBe('😀');
    expect(chooseFolioValues(base, { ...base, name: 'Z', updated_at: '2025-01-01T00:00:00.000Z' })).toBeNull();
    expect(chooseFolioValues(base, { ...base, name: 'A', updated_at: '2026-01-02T00:00:00.000Z' })!.name).toBe('A');
    expect([compareTimes('', 'x'), compareTimes('', '2026-01-01T00:00:00Z'), compareTimes('2026-01-01T00:00:00Z', null)]).toEqual([
      0, -1, 1,
    ]);
  });

  it('knows the conflict copies of each mirror file', () => {
    const names = [
      '.folioindex (1)',
      '.FolioIndex 2',
      '.folioindex',
      '.folioindex.bak',
      '.folioindex (1).tmp',
      '.folioindex (x.cloud.y)',
      '.facetindex (2)',
      '.folioindexx (1)',
    ];
    const entries = names.map((name) => ({ name, isDirectory: false }));
    expect(conflictCopyNames([...entries, { name: '.folioindex (9)', isDirectory: true }], '.folioindex')).toEqual([
      '.FolioIndex 2',
      '.folioindex (1)',
    ]);
    expect(conflictCopyNames(entries, '.facetindex')).toEqual(['.facetindex (2)']);
  });
});
