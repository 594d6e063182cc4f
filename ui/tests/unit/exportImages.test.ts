// @vitest-environment jsdom
// The images of a note exported to one Markdown file: each source under resources/ gets one
// name in resources/images/, unique there ignoring case, and sources that point elsewhere,
// into the trash or out of the folder are left as they are.

import { describe, expect, it } from 'vitest';
import { mapImages } from '../../features/exportSingleNote';

const img = (src: string) => `<img src="${src}">`;

describe('the images of a single-note export', () => {
  it.each([
    ['none', [], [], []],
    ['one', ['resources/a.png'], ['resources/images/a.png'], [['a.png', 'a.png']]],
    [
      'the same source twice is copied once',
      ['resources/a.png', 'resources/a.png'],
      ['resources/images/a.png', 'resources/images/a.png'],
      [['a.png', 'a.png']],
    ],
    [
      'one name in two folders',
      ['resources/x/a.png', 'resources/y/a.png'],
      ['resources/images/a.png', 'resources/images/a_2.png'],
      [
        ['x/a.png', 'a.png'],
        ['y/a.png', 'a_2.png'],
      ],
    ],
    [
      'names that differ only in case',
      ['resources/A.png', 'resources/a.png'],
      ['resources/images/A.png', 'resources/images/a_2.png'],
      [
        ['A.png', 'A.png'],
        ['a.png', 'a_2.png'],
      ],
    ],
    [
      'a taken numbered name',
      ['resources/a_2.png', 'resources/x/a.png', 'resources/y/a.png'],
      ['resources/images/a_2.png', 'resources/images/a.png', 'resources/images/a_3.png'],
      [
        ['a_2.png', 'a_2.png'],
        ['x/a.png', 'a.png'],
        ['y/a.png', 'a_3.png'],
      ],
    ],
    [
      'query and fragment dropped',
      ['resources/a.png?v=2', 'resources/a.png#top'],
      ['resources/images/a.png', 'resources/images/a.png'],
      [['a.png', 'a.png']],
    ],
    [
      'a name without an extension',
      ['resources/x/pic', 'resources/y/pic'],
      ['resources/images/pic', 'resources/images/pic_2'],
      [
        ['x/pic', 'pic'],
        ['y/pic', 'pic_2'],
      ],
    ],
  ])('%s', (_name, srcs, shown, copies) => {
    const got = mapImages(srcs.map(img).join(''));
    const doc = new DOMParser().parseFromString(got.html, 'text/html');
    expect([...doc.querySelectorAll('img')].map((el) => el.getAttribute('src'))).toEqual(shown);
    expect(got.copies.map((c) => [c.from, c.to])).toEqual(copies);
  });

  it.each([
    'resources/',
    'resources/.trash/a.png',
    'resources/../a.png',
    'resources/x/./a.png',
    'resources//a.png',
    'https://example.com/a.png',
    'images/a.png',
  ])('leaves %j alone', (src) => {
    const html = `<p>${img(src)}</p>`;
    expect(mapImages(html)).toEqual({ html, copies: [] });
  });
});
