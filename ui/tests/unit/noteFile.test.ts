// The plain note file: what is written is read back, its front matter as JSON values and its
// body as it was, and a file without a front matter is all body.

import { describe, expect, it } from 'vitest';
import { parseNoteFile, serializeNoteFile } from '../../client/noteBody';

describe('the plain note file', () => {
  it.each([
    ['plain fields', { id: 'n1', title: 'Trip', isPinned: false }, '<p>body</p>'],
    ['a list and text with quotes and a colon', { tags: ['a', 'b'], title: 'say: "hi"' }, '<p>x</p>'],
    ['a body with its own rule lines', { id: 'n2' }, '---\n<p>below a rule</p>\n---'],
    ['an empty body', { id: 'n3', created: '2026-01-01T00:00:00.000Z' }, ''],
  ])('reads back what it wrote: %s', (_name, fields, body) => {
    const text = serializeNoteFile(fields, body);
    expect(text.startsWith('---\n')).toBe(true);
    expect(parseNoteFile(text)).toEqual({ fields, body });
  });

  it('takes a file without a front matter as body alone', () => {
    expect(parseNoteFile('<p>only body</p>')).toEqual({ fields: {}, body: '<p>only body</p>' });
  });
});
