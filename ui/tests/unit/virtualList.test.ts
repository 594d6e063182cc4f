import { describe, expect, it } from 'vitest';
import { visibleLines } from '../../controls/useVirtualList';

describe('the lines a virtual list draws', () => {
  it.each([
    { name: 'an empty list', lines: 0, h: 40, top: 0, vp: 400, listTop: 0, overscan: 4, want: { first: 0, last: -1 } },
    { name: 'a list shorter than its viewport', lines: 3, h: 40, top: 0, vp: 400, listTop: 0, overscan: 4, want: { first: 0, last: 2 } },
    {
      name: 'the resource grid scrolled one row in',
      lines: 50,
      h: 140,
      top: 140,
      vp: 560,
      listTop: 0,
      overscan: 4,
      want: { first: 0, last: 9 },
    },
    {
      name: 'the resource list scrolled far',
      lines: 1000,
      h: 36,
      top: 3600,
      vp: 360,
      listTop: 0,
      overscan: 4,
      want: { first: 96, last: 114 },
    },
    {
      name: 'scrolled past the end after the list shrank',
      lines: 10,
      h: 40,
      top: 4000,
      vp: 400,
      listTop: 0,
      overscan: 3,
      want: { first: 9, last: 9 },
    },
    {
      name: 'a list below a header, not yet reached',
      lines: 100,
      h: 40,
      top: 0,
      vp: 400,
      listTop: 800,
      overscan: 3,
      want: { first: 0, last: 13 },
    },
  ])('$name', ({ lines, h, top, vp, listTop, overscan, want }) => {
    expect(visibleLines(lines, h, top, vp, listTop, overscan)).toEqual(want);
  });
});
