// A note's preview is its body's first characters of text. A long body is read only as far
// as its preview needs; where that stops must never change the preview.

import { describe, expect, it } from 'vitest';
import { PREVIEW_LENGTH, previewOf } from '../../storage/noteBodyLoad';

const WORDS = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ';
const TAIL = `<p>${WORDS.repeat(4)}</p>`.repeat(2_000);
// Markup without text, as long as the first place a long body is looked at.
const EMPTY = '<p></p>'.repeat(1_200);
// Ends just before 8,192 characters, so that the next tag's end is the first place looked at.
const UP_TO_CUT = '<b></b>'.repeat(1_170);

describe('previewOf on long bodies', () => {
  it.each([
    ['text from the start', `<h2>Plans</h2>${TAIL}`, 'Plans'],
    ['text only after the first place looked at', `${EMPTY}<p>Fish &amp; chips</p>${TAIL}`, 'Fish & chips'],
    ['an entity at the first place looked at', `${UP_TO_CUT}<p>&amp;</p>${TAIL}`, '&'],
    ['an entity cut by the first place looked at', `${UP_TO_CUT}<p>&am</p><p>p;x</p>${TAIL}`, '&am p;x'],
    ['an entity split by a tag there', `${UP_TO_CUT}<p>&am<b></b>p; q</p>${TAIL}`, '& q'],
    ['spaces on both sides of it', `${UP_TO_CUT}<p>a   </p>   <p>   b</p>${TAIL}`, 'a b'],
    ['a ">" standing alone early', `<p>a > b</p>${EMPTY}${TAIL}`, 'a > b'],
    ['a "<" left open early', `<p>1 < 2</p><p>three</p>${EMPTY}${TAIL}`, '1 three'],
    ['an image and a line break', `${EMPTY}<p>x<img src="resources/a.png">y<br>z</p>${TAIL}`, 'x y z'],
    ['no text at all', EMPTY.repeat(20), ''],
  ])('%s', (_name, body, start) => {
    // After the start come the paragraphs of words, one space between each two.
    const expected = start === '' ? '' : `${start} ${WORDS.repeat(8)}`.replace(/\s+/g, ' ').slice(0, PREVIEW_LENGTH);
    expect(previewOf(body)).toBe(expected);
  });
});
