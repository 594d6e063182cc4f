// @vitest-environment jsdom
// What an import lets through before it writes: the names it takes from its sources become
// one plain file name each, and an ENEX file (or a note's ENML) that declares entities is
// refused before any XML reader sees it.

import { describe, expect, it } from 'vitest';
import { ENEX_ENTITIES, declaresEntities, parseEnex } from '../../features/importEnex';
import { importedFileName } from '../../features/importWriters';

describe('names an import takes from its sources', () => {
  it.each([
    ['../../../../B/notes.db-wal', '.._.._.._.._B_notes.db-wal'],
    ['a/b.txt', 'a_b.txt'],
    ['/abs.txt', '_abs.txt'],
    ['.', '_'],
    ['..', '__'],
    ['...', '___'],
    ['', '_'],
    ['a\\b.txt', 'a_b.txt'],
    ['..\\..\\x', '.._.._x'],
    ['nul\u0000x.png', 'nul_x.png'],
    ['tab\tand\u001fdel\u007f.txt', 'tab_and_del_.txt'],
    ['plain name.png', 'plain name.png'],
    ['写真.jpeg', '写真.jpeg'],
  ])('%j becomes %j', (given, stored) => {
    const name = importedFileName(given);
    expect(name).toBe(stored);
    // eslint-disable-next-line no-control-regex
    expect(name).not.toMatch(/[\\/\u0000-\u001f]/);
    expect(name).not.toMatch(/^\.+$/);
  });
});

describe('entity declarations in ENEX', () => {
  const LAUGHS =
    '<!DOCTYPE en-export [<!ENTITY a "ha"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>';
  const note = (content: string) => `<en-export><note><title>T</title><content><![CDATA[${content}]]></content></note></en-export>`;

  it.each([
    [`<?xml version="1.0"?>${LAUGHS}${note('<en-note>&c;</en-note>')}`, true],
    ['<!doctype en-export [ ]><en-export/>', true],
    [`<!DOCTYPE en-export SYSTEM "x>y" [<!ENTITY a "b">]><en-export/>`, true],
    [`<!DOCTYPE en-export SYSTEM 'x>y' [<!ATTLIST a b CDATA "]"><!ENTITY c "d">]><en-export/>`, true],
    ['<?xml version="1.0"?><!DOCTYPE en-export SYSTEM "http://xml.evernote.com/pub/evernote-export3.dtd"><en-export/>', false],
    [note('<!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd"><en-note>[a]</en-note>'), false],
  ])('%#: %j declares entities: %s', (text, declared) => {
    expect(declaresEntities(text)).toBe(declared);
  });

  it('refuses such a file before parsing, and a note whose ENML declares them is left out', async () => {
    await expect(parseEnex(`${LAUGHS}${note('<en-note>&c;</en-note>')}`, 0)).rejects.toThrow(ENEX_ENTITIES);
    // the ENML of a note arrives escaped, so its declarations show only once the file is read
    const escaped = `<en-export><note><title>Bad</title><content>&lt;!DOCTYPE en-note [&lt;!ENTITY a "x"&gt;]&gt;&lt;en-note&gt;&amp;a;&lt;/en-note&gt;</content></note><note><title>Good</title><content>&lt;en-note&gt;ok&lt;/en-note&gt;</content></note></en-export>`;
    const notes = await parseEnex(escaped, 0);
    expect(notes.map((n) => [n.title, n.content])).toEqual([['Good', 'ok']]);
  });
});
