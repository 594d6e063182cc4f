// The exports' names and front matter: titles cut, reserved characters and dot-only names
// replaced, names unique ignoring case, and resource paths that stay inside the note folder.

import { describe, expect, it } from 'vitest';
import { UniqueNames, frontMatterTitle, noteFolderName, resourceSrcPath, singleFileName, withFrontMatter } from '../../features/markdownNames';

const note = (title: string, preview = '') => ({ title, preview });

describe('markdown export names', () => {
  it.each([
    ['He said "hi"', "He said 'hi'"],
    ['a\n\nb\r\nc', 'a b c'],
    ['x'.repeat(45), 'x'.repeat(40)],
    ['', 'first line'],
  ])('front matter title of %j is %j', (title, expected) => {
    expect(frontMatterTitle(note(title, 'first line\nsecond'))).toBe(expected);
  });

  it('writes the front matter before the body', () => {
    expect(withFrontMatter(note('T'), 'body')).toBe('---\ntitle: "T"\n---\n\nbody');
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
    expect(['a.png', 'A.png', 'noext', 'noext', '.hidden', '.hidden'].map((n) => files.claim(n, true))).toEqual(['a.png', 'A_2.png', 'noext', 'noext_2', '.hidden', '.hidden_2']);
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
