// The exports' names and front matter: titles cut, reserved characters and dot-only names
// replaced, names unique ignoring case, resource paths that stay inside the note folder, and
// note links made relative or reduced to their text.

import { describe, expect, it } from 'vitest';
import { UniqueNames, noteFolderName, resourceSrcPath, singleFileName } from '../../features/markdownNames';
import { withFrontMatter } from '../../features/markdownExport';
import { frontMatterTags, parseFrontMatter } from '../../features/importMarkdown';
import { rewriteNoteLinks } from '../../features/exportNotebook';

const note = (title: string, preview = '') => ({ title, preview });

describe('markdown export names', () => {
  it.each([
    [
      'He said "hi" \\ all',
      [],
      '---\ntitle: "He said \\"hi\\" \\\\ all"\ncreated: 2024-01-02T03:04:05.000Z\nupdated: 2024-01-03T00:00:00.000Z\n---\n\nbody',
    ],
    [
      'x'.repeat(45),
      ['a', 'b c'],
      `---\ntitle: "${'x'.repeat(45)}"\ntags:\n  - "a"\n  - "b c"\ncreated: 2024-01-02T03:04:05.000Z\nupdated: 2024-01-03T00:00:00.000Z\n---\n\nbody`,
    ],
    ['', [], '---\ntitle: "first line"\ncreated: 2024-01-02T03:04:05.000Z\nupdated: 2024-01-03T00:00:00.000Z\n---\n\nbody'],
  ])('front matter of %j keeps the whole title, the tags and the times', (title, tags, expected) => {
    const entry = { ...note(title, 'first line\nsecond'), tags, createdAt: '2024-01-02T03:04:05.000Z', updatedAt: '2024-01-03T00:00:00Z' };
    expect(withFrontMatter(entry, 'body')).toBe(expected);
    const read = parseFrontMatter(withFrontMatter(entry, 'body'));
    expect([read.values.get('title'), frontMatterTags(read), read.body]).toEqual([title || 'first line', tags, '\nbody']);
  });

  it.each([
    ['a/b:c?', 'a_b_c_.md', 'a_b_c_'],
    ['  ', 'untitled.md', '無題'],
    ['..', '_.md', '_'],
    ['.', '_.md', '_'],
    ['..x', '..x.md', '..x'],
    [' *lead ', '_lead.md', '_lead'],
    ['é'.repeat(60), `${'é'.repeat(50)}.md`, 'é'.repeat(50)],
  ])('title %j gives the file %j and the folder %j', (title, file, folder) => {
    expect(singleFileName(note(title))).toBe(file);
    expect(noteFolderName(note(title))).toBe(folder);
  });

  it('numbers repeated names ignoring case, after the name or before the extension', () => {
    const folders = new UniqueNames();
    expect(['Abc', 'abc', 'ABC'].map((n) => folders.claim(n))).toEqual(['Abc', 'abc_2', 'ABC_3']);
    const files = new UniqueNames();
    expect(['a.png', 'A.png', 'noext', 'noext', '.hidden', '.hidden'].map((n) => files.claim(n, true))).toEqual([
      'a.png',
      'A_2.png',
      'noext',
      'noext_2',
      '.hidden',
      '.hidden_2',
    ]);
  });

  it.each([
    ['resources/a.png', 'a.png'],
    ['resources/x/a.png?v=2#top', 'x/a.png'],
    ['resources/.trash/a.png', null],
    ['resources/../../etc/passwd', null],
    ['resources/x/./a.png', null],
    ['resources/', null],
    ['https://example.org/a.png', null],
  ])('src %j names the resource %j', (src, expected) => {
    expect(resourceSrcPath(src)).toBe(expected);
  });
});

describe('note links in exported markdown', () => {
  const folders = new Map([
    ['n0000001', 'Abc'],
    ['n_000002', 'A_b'],
  ]);
  it.each([
    ['[Abc](quillmar://note/PB_1/n0000001)', '[Abc](../Abc/note.md)'],
    ['[Abc](<quillmar://note/PB_1/n0000001> "title")', '[Abc](../Abc/note.md)'],
    ['[gone](quillmar://note/PB_1/n0000009)', 'gone'],
    ['see quillmar://note/PB-1/n0000001 here', 'see ../Abc/note.md here'],
    ['see quillmar://note/PB_1/n0000009 here', 'see  here'],
    [String.raw`see quillmar://note/PB\_1/n\_000002 here`, 'see ../A_b/note.md here'],
    ['[web](https://example.org/note/n0000001)', '[web](https://example.org/note/n0000001)'],
  ])('%j becomes %j', (markdown, expected) => {
    expect(rewriteNoteLinks(markdown, (id) => folders.get(id))).toBe(expected);
  });
});
