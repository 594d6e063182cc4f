// @vitest-environment jsdom
// The information panel's rules: the backlink order (ranks, shown order, the merge that
// keeps hidden ids in their slots, and the loads held while a save runs), the relative
// update time, the outline's indents and the stored set of open sections.

import { describe, expect, it } from 'vitest';
import type { BacklinkRow, CustomOrderRank } from '../../client/records';
import { BacklinkOrder, type BacklinkPorts, type BacklinkTarget } from '../../features/backlinkOrder';
import {
  OPEN_SECTIONS_KEY,
  absoluteTime,
  backlinkDisplayOrder,
  compareCodePoints,
  displayTitleOf,
  dropIndex,
  isoFromLocalField,
  localFieldValue,
  mergeReorder,
  movedOrder,
  outlineOf,
  readOpenSections,
  relativeTime,
  savedOrderFromRanks,
  toggleSection,
  writeOpenSections,
} from '../../features/noteInfo';

const rank = (note_id: string, sort_order: number): CustomOrderRank => ({ note_id, sort_order });

describe('the saved backlink order from its ranks', () => {
  it.each([
    ['by rank', [rank('b', 2), rank('a', 1), rank('c', 3)], ['a', 'b', 'c']],
    ['ties by id', [rank('b', 1), rank('a', 1)], ['a', 'b']],
    ['a shorter prefix first', [rank('ab', 0), rank('a', 0), rank('abc', 0)], ['a', 'ab', 'abc']],
    // UTF-16 order would put U+FF5E (full-width tilde) after U+1F600, which is one code point above it.
    ['code points, not UTF-16 units', [rank('\u{1F600}', 0), rank('\uFF5E', 0)], ['\uFF5E', '\u{1F600}']],
    ['duplicates dropped at their first place', [rank('x', 3), rank('y', 1), rank('x', 0)], ['x', 'y']],
  ])('%s', (_, ranks, want) => {
    expect(savedOrderFromRanks(ranks)).toEqual(want);
  });

  it('compares by code point with the shorter first on a shared prefix', () => {
    expect(Math.sign(compareCodePoints('a', 'ab'))).toBe(-1);
    expect(compareCodePoints('same', 'same')).toBe(0);
  });
});

describe('the shown order and the saved list after a reorder', () => {
  it.each([
    ['saved ids that still link, then the rest in query order', ['c', 'gone', 'a'], ['a', 'b', 'c', 'd'], ['c', 'a', 'b', 'd']],
    ['a new backlink goes last', ['a', 'b'], ['new', 'a', 'b'], ['a', 'b', 'new']],
    ['no saved order: query order', [], ['a', 'b'], ['a', 'b']],
  ])('%s', (_, saved, query, want) => {
    expect(backlinkDisplayOrder(saved, query)).toEqual(want);
  });

  it.each([
    // X no longer links: it keeps its second slot while the shown ones move around it.
    ['a hidden id keeps its slot', ['A', 'X', 'B', 'C'], ['A', 'B', 'C'], ['C', 'A', 'B'], ['C', 'X', 'A', 'B']],
    ['a shown id not yet saved is appended', ['A', 'X', 'B'], ['A', 'B', 'N'], ['N', 'A', 'B'], ['N', 'X', 'A', 'B']],
    ['nothing saved yet: the shown order', [], ['A', 'B'], ['B', 'A'], ['B', 'A']],
    ['duplicates are dropped', ['A', 'A', 'B'], ['A', 'B'], ['B', 'A'], ['B', 'A']],
  ])('%s', (_, saved, shown, next, want) => {
    expect(mergeReorder(saved, shown, next)).toEqual(want);
  });

  it('places a dragged row by the other rows whose middle is above the pointer', () => {
    // Other rows' middles at 10, 30, 50: a pointer at 35 lands after two of them.
    expect(dropIndex([10, 30, 50], 35)).toBe(2);
    expect(movedOrder(['a', 'b', 'c', 'd'], 'a', 2)).toEqual(['b', 'c', 'a', 'd']);
    expect(movedOrder(['a', 'b', 'c'], 'b', 1)).toBeNull();
    expect(movedOrder(['a', 'b'], 'zz', 0)).toBeNull();
  });
});

describe('the update time', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it.each([
    [59, { key: 'time.just_now' }],
    [60, { key: 'time.minutes_ago', n: 1 }],
    [3599, { key: 'time.minutes_ago', n: 59 }],
    [3600, { key: 'time.hours_ago', n: 1 }],
    [25 * 3600, { key: 'time.yesterday' }],
    [2 * 86_400, { key: 'time.days_ago', n: 2 }],
    [6 * 86_400 + 86_399, { key: 'time.days_ago', n: 6 }],
  ])('%i s ago', (s, want) => {
    expect(relativeTime(ago(s), now)).toEqual(want);
  });

  it('shows the absolute form from seven days, for a time ahead of the clock and as given when unreadable', () => {
    expect(relativeTime(ago(8 * 86_400), now)).toEqual({ absolute: absoluteTime(ago(8 * 86_400)) });
    expect(absoluteTime(ago(8 * 86_400))).toMatch(/^2026\/03\/0[12] \d\d:\d\d$/);
    expect(relativeTime(ago(-120), now)).toEqual({ absolute: absoluteTime(ago(-120)) });
    expect(relativeTime('soon', now)).toEqual({ absolute: 'soon' });
  });

  it('round-trips a local date-time field and refuses an empty one', () => {
    const iso = new Date(2026, 0, 2, 3, 4).toISOString();
    expect(localFieldValue(iso)).toBe('2026-01-02T03:04');
    expect(isoFromLocalField('2026-01-02T03:04')).toBe(iso);
    expect(isoFromLocalField('')).toBeNull();
  });
});

describe('the outline', () => {
  it('indents h2 and h3 alone by 10 and 20 px, skips empty headings and keeps their places for scrolling', () => {
    const html = '<h2>Two</h2><p>x</p><h3> </h3><h3>Three</h3><h2>Again</h2>';
    expect(outlineOf(html)).toEqual([
      { level: 2, text: 'Two', index: 0, indent: 10 },
      { level: 3, text: 'Three', index: 2, indent: 20 },
      { level: 2, text: 'Again', index: 3, indent: 10 },
    ]);
    expect(outlineOf('<h1>a</h1><h6>f</h6>').map((h) => h.indent)).toEqual([10, 60]);
    expect(outlineOf('<p>none</p>')).toEqual([]);
  });

  it('names a note by its title, else its preview line cut at 50 characters', () => {
    expect(displayTitleOf({ title: ' T ', preview: 'p' })).toBe('T');
    expect(displayTitleOf({ title: '', preview: `  ${'x'.repeat(60)}\nsecond` })).toBe(`${'x'.repeat(50)}…`);
    expect(displayTitleOf({ title: '', preview: '' })).toBeNull();
  });
});

describe('the open sections', () => {
  const memory = (initial?: string) => {
    const m = new Map<string, string>(initial === undefined ? [] : [[OPEN_SECTIONS_KEY, initial]]);
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
  };
  it.each([
    ['missing', undefined, ['toc', 'info']],
    ['unreadable', '{oops', ['toc', 'info']],
    ['not a list', '{"a":1}', ['toc', 'info']],
    ['empty', '[]', []],
    ['in rail order, unknown ids dropped', '["backlinks","x","toc"]', ['toc', 'backlinks']],
  ])('%s', (_, stored, want) => {
    expect(readOpenSections(memory(stored))).toEqual(want);
  });

  it('writes each change in rail order', () => {
    const s = memory();
    writeOpenSections(s, toggleSection(['info'], 'toc'));
    expect(s.m.get(OPEN_SECTIONS_KEY)).toBe('["toc","info"]');
    writeOpenSections(s, toggleSection(toggleSection(['toc', 'info'], 'toc'), 'info'));
    expect(s.m.get(OPEN_SECTIONS_KEY)).toBe('[]');
  });
});

describe('the backlink list of a panel', () => {
  const target = (noteId: string): BacklinkTarget => ({ notebookId: 'NB', notebookPath: '/v/NB', noteId, encrypted: false });
  const row = (id: string): BacklinkRow => ({ id, title: id, preview: '' });

  /** Ports whose answers the test releases by hand. */
  function fakePorts(links: Record<string, string[]>, ranks: Record<string, CustomOrderRank[]>) {
    const pending: (() => void)[] = [];
    const saves: { scope: string; ids: string[] }[] = [];
    let saveGate: Promise<void> = Promise.resolve();
    let readOnly = false;
    const reads = { links: 0 };
    const later = <T>(value: () => T) => new Promise<T>((resolve) => pending.push(() => resolve(value())));
    const ports: BacklinkPorts = {
      getBacklinks: (t) => {
        reads.links++;
        return later(() => (links[t.noteId] ?? []).map(row));
      },
      loadRanks: (_, scope) => later(() => ranks[scope] ?? []),
      open: async () => undefined,
      saveOrder: async (_, scope, ids) => {
        await saveGate;
        saves.push({ scope, ids });
        ranks[scope] = ids.map((id, i) => rank(id, i));
      },
      readOnly: () => readOnly,
    };
    return {
      ports,
      saves,
      reads,
      flush: async () => {
        while (pending.length > 0) {
          pending.splice(0).forEach((f) => f());
          await new Promise((r) => setTimeout(r, 0));
        }
      },
      holdSaves: () => {
        let release!: () => void;
        saveGate = new Promise((r) => (release = r));
        return () => release();
      },
      setReadOnly: (v: boolean) => (readOnly = v),
    };
  }

  it('drops the answer of an older request', async () => {
    const f = fakePorts({ A: ['x'], B: ['y'] }, {});
    const order = new BacklinkOrder(f.ports, () => undefined);
    void order.request(target('A'));
    void order.request(target('B'));
    await f.flush();
    expect(order.state).toMatchObject({ noteId: 'B', display: ['y'], orderReadable: true, hasSaved: false });
  });

  it('shows a reorder at once, saves it with the hidden id in its slot, and holds a load asked for meanwhile', async () => {
    const f = fakePorts({ A: ['p', 'q', 'r'] }, { 'bl:A': [rank('q', 0), rank('gone', 1), rank('p', 2)] });
    const order = new BacklinkOrder(f.ports, () => undefined);
    void order.request(target('A'));
    await f.flush();
    expect(order.state!.display).toEqual(['q', 'p', 'r']);
    const release = f.holdSaves();
    expect(order.reorder(['r', 'q', 'p'])).toBe(true);
    expect(order.state!.display).toEqual(['r', 'q', 'p']);
    await f.flush();
    // Asked for while the save runs: nothing is read until it ends.
    const before = f.reads.links;
    void order.request(target('A'));
    expect(order.reorder(['p', 'q', 'r'])).toBe(false);
    expect(f.reads.links).toBe(before);
    release();
    // The save ends, then the held load runs.
    await new Promise((r) => setTimeout(r, 0));
    await f.flush();
    await order.saving;
    expect(f.saves).toEqual([{ scope: 'bl:A', ids: ['r', 'gone', 'q', 'p'] }]);
    expect(f.reads.links).toBe(before + 1);
    expect(order.state).toMatchObject({ display: ['r', 'q', 'p'], hasSaved: true });
  });

  it('keeps an unreadable order, and a read-only notebook, from being reordered', async () => {
    const f = fakePorts({ A: ['p', 'q'] }, {});
    f.ports.loadRanks = () => Promise.reject(new Error('no table'));
    const order = new BacklinkOrder(f.ports, () => undefined);
    void order.request(target('A'));
    await f.flush();
    expect(order.state).toMatchObject({ display: ['p', 'q'], orderReadable: false });
    expect(order.reorder(['q', 'p'])).toBe(false);

    const g = fakePorts({ A: ['p', 'q'] }, {});
    const ro = new BacklinkOrder(g.ports, () => undefined);
    void ro.request(target('A'));
    await g.flush();
    g.setReadOnly(true);
    expect(ro.canReorder()).toBe(false);
    expect(ro.reorder(['q', 'p'])).toBe(false);
  });
});
