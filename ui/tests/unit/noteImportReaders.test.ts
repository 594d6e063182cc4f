// @vitest-environment jsdom
// The note readers of the import as pure functions: Markdown (front matter, dates, titles,
// images, tags, blocks and inline marks), ENEX, HTML and text, and the small rules the run
// uses (paths kept inside their folder, data-URL images, duplicate keys by UTC day).

import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { markdownDate, enexDate } from '../../features/importedNote';
import { parseMarkdownNote } from '../../features/importMarkdown';
import { ENEX_XML_ERROR, parseEnex, uniqueNames } from '../../features/importEnex';
import { parseHtmlNote, parseTextNote } from '../../features/importPlain';
import { md5Hex } from '../../features/md5';
import { NotUtf8Error, decodeText } from '../../features/textEncoding';
import { dataUrlImage, isInsideFolder, rewriteImageSources } from '../../features/noteImport';
import { QueuedCopies, importKey } from '../../features/importWriters';
import { attachmentLinks, escapedParens, findListed, folioPaths } from '../../features/noteImportFolder';

const NOW = Date.UTC(2026, 0, 2, 3, 4, 5);
const NOW_ISO = new Date(NOW).toISOString();
const md = (text: string, fileName = 'note.md', strip = true) =>
  parseMarkdownNote(text, { fileName, folder: '/in', stripDuplicateTitle: strip, now: NOW });

describe('the Markdown reader', () => {
  it.each([
    ['inline list, one quoted, then a hashtag', '---\ntags: [a, "b"]\n---\nbody #c', ['a', 'b', 'c']],
    ['block list', '---\ntags:\n  - x\n  - "y"\n---\ntext', ['x', 'y']],
    ['single value', "---\ntags: 'solo'\n---\ntext", ['solo']],
    ['repeats once, code holds none', '---\ntags: [a]\n---\n#a #日本語 `#inline`\n```\n#fenced\n```\n#tail-1', ['a', '日本語', 'tail-1']],
    ['a heading is no tag', '# Title\n\nplain text here', []],
  ])('tags: %s', (_, text, tags) => {
    expect(md(text).tags).toEqual(tags);
  });

  // The inline list at its edges: no spaces, spaces on either side, empty items, one item,
  // none, quotes of both kinds; and a block list with nothing under it.
  it.each([
    ['[a,b]', ['a', 'b']],
    ['[a, b]', ['a', 'b']],
    ['[ a ,b ]', ['a', 'b']],
    ['[a,,b,]', ['a', 'b']],
    ['[a]', ['a']],
    ['[]', []],
    ['["a",\'b\']', ['a', 'b']],
    ['["a,b", c]', ['a,b', 'c']],
    ["['x, y',z]", ['x, y', 'z']],
    ["[don't, x]", ["don't", 'x']],
    ['["say \\"hi, there\\"", d]', ['say "hi, there"', 'd']],
    ['a', ['a']],
    ['', []],
  ])('front matter tags: %j', (value, tags) => {
    expect(md(`---\ntags: ${value}\n---\ntext`).tags).toEqual(tags);
  });

  it.each([
    ['2024/03/05', '2024-03-05T00:00:00.000Z'],
    ['2024-03-05', '2024-03-05T00:00:00.000Z'],
    ['2024-03-05T10:20:30+09:00', '2024-03-05T10:20:30+09:00'],
    ['20240305T101112Z', '2024-03-05T10:11:12.000Z'],
    ['March 5, 2024 UTC', '2024-03-05T00:00:00.000Z'],
    ['', NOW_ISO],
    ['not a date', NOW_ISO],
  ])('date %j', (raw, iso) => {
    expect(markdownDate(raw, NOW)).toBe(iso);
  });

  it.each([
    ['date', '---\ndate: 2024/03/05\n---\nx', '2024-03-05T00:00:00.000Z', '2024-03-05T00:00:00.000Z'],
    [
      'created and modified',
      '---\ncreated_at: 2024-01-01\nmodified: "2024-02-02"\n---\nx',
      '2024-01-01T00:00:00.000Z',
      '2024-02-02T00:00:00.000Z',
    ],
    ['none', 'x', NOW_ISO, NOW_ISO],
  ])('dates from the front matter: %s', (_, text, created, updated) => {
    const note = md(text);
    expect([note.createdAt, note.updatedAt]).toEqual([created, updated]);
  });

  it.each([
    ['front matter wins', '---\ntitle: "Given"\n---\n# Heading\n', 'note.md', 'Given', '<h1>Heading</h1>'],
    [
      'first heading, marks and images out, images kept',
      '\n# **Bold** _it_ ![x](p.png)\n\nrest',
      'n.md',
      'Bold it',
      '<p><img src="/in/p.png" alt="x"></p>\n<p>rest</p>',
    ],
    ['an underlined heading', 'Title\n=====\n\ntext', 'n.md', 'Title', '<p>text</p>'],
    [
      'an indented line is code, no heading',
      '    # code\n\na\n\nb\n\nc\n\nd',
      'n.md',
      'n',
      '<pre><code># code\n</code></pre>\n<p>a</p>\n<p>b</p>\n<p>c</p>\n<p>d</p>',
    ],
    ['a two-line file takes its last line', 'first line\nsecond line', 'n.md', 'second line', '<p>first line</p>'],
    [
      'a short file whose last line is a list item',
      'intro\n- item',
      'fallback.md',
      'fallback',
      '<p>intro</p>\n<ul data-tight="true">\n<li>item</li>\n</ul>',
    ],
    [
      'the file name, its echo on the first line removed',
      'My Note!\n\n1\n\n2\n\n3',
      'my-note.md',
      'my-note',
      '<p>1</p>\n<p>2</p>\n<p>3</p>',
    ],
  ])('title: %s', (_, text, fileName, title, html) => {
    const note = md(text, fileName);
    expect(note.title).toBe(title);
    expect(note.content).toBe(html);
  });

  it('keeps the title line when stripping is off', () => {
    expect(md('# Head\nbody', 'n.md', false).content).toBe('<h1>Head</h1>\n<p>body</p>');
  });

  it('collects the images of both forms and of raw HTML, and linked files, once each; relative ones from the file folder', () => {
    const note = md(
      '---\ntitle: t\n---\n![a](img/a\\(1\\).png "t") ![[b.jpg]] ![again](img/a\\(1\\).png) ![abs](/pics/c.gif) ![web](https://x/y.png) [doc](files/r%C3%A9sum%C3%A9.pdf) [page](other.md) [site](https://x/a.pdf) [top](#top)\n\n<img src="screens/s.png">',
    );
    expect(note.attachments).toEqual([
      { fileName: 'a(1).png', mimeType: 'image/png', sourcePath: '/in/img/a(1).png' },
      { fileName: 'b.jpg', mimeType: 'image/jpeg', sourcePath: '/in/b.jpg' },
      { fileName: 'c.gif', mimeType: 'image/gif', sourcePath: '/pics/c.gif' },
      { fileName: 'résumé.pdf', mimeType: 'application/pdf', sourcePath: '/in/files/résumé.pdf' },
      { fileName: 's.png', mimeType: 'image/png', sourcePath: '/in/screens/s.png' },
    ]);
    expect(note.content).toContain('<img src="/in/b.jpg" alt="b.jpg">');
    expect(note.content).toContain('<a href="/in/files/résumé.pdf">doc</a>');
    expect(note.content).toContain('<img src="/in/screens/s.png">');
    expect(note.content).toContain('<a href="other.md">page</a>');
  });

  it.each([
    [
      '***a*** **b** *c* _d_ ~~e~~ snake_case_name',
      '<p><em><strong>a</strong></em> <strong>b</strong> <em>c</em> <em>d</em> <s>e</s> snake_case_name</p>',
    ],
    ['a `x < *y*` b', '<p>a <code>x &lt; *y*</code> b</p>'],
    ['[site](https://e.x/?a=1&b=2) & 1 < 2', '<p><a href="https://e.x/?a=1&amp;b=2">site</a> &amp; 1 &lt; 2</p>'],
    ['&amp; stays, &copy; is ©', '<p>&amp; stays, © is ©</p>'],
    ['soft\nwrapped', '<p>soft wrapped</p>'],
    ['[ref][r]\n\n[r]: /target "T"', '<p><a href="/target" title="T">ref</a></p>'],
  ])('inline %j', (text, html) => {
    expect(md(`---\ntitle: t\n---\n${text}`).content).toBe(html);
  });

  it('reads the blocks as their structures', () => {
    const text = [
      '```ts',
      'a < b && "c"',
      '```',
      '',
      '---',
      '',
      'Two',
      '---',
      '',
      '> quoted',
      '>',
      '> - in',
      '',
      '1. one',
      '   - nested',
      '2. two',
      '',
      'para',
      '',
      '    indented',
      '',
      '| h | i |',
      '|:--|--:|',
      '| a | b |',
      '',
      '- [ ] open',
      '- [x] done',
    ];
    expect(md(`---\ntitle: t\n---\n${text.join('\n')}`).content).toBe(
      [
        '<pre><code class="language-ts">a &lt; b &amp;&amp; &quot;c&quot;\n</code></pre>',
        '<hr>',
        '<h2>Two</h2>',
        '<blockquote>\n<p>quoted</p>\n<ul data-tight="true">\n<li>in</li>\n</ul>\n</blockquote>',
        '<ol data-tight="true">\n<li>one\n<ul data-tight="true">\n<li>nested</li>\n</ul>\n</li>\n<li>two</li>\n</ol>',
        '<p>para</p>',
        '<pre><code>indented\n</code></pre>',
        '<table>\n<thead>\n<tr>\n<th style="text-align:left">h</th>\n<th style="text-align:right">i</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td style="text-align:left">a</td>\n<td style="text-align:right">b</td>\n</tr>\n</tbody>\n</table>',
        '<ul data-tight="true" data-type="taskList">\n<li data-type="taskItem" data-checked="false">\n<p>open</p>\n</li>\n<li data-type="taskItem" data-checked="true">\n<p>done</p>\n</li>\n</ul>',
      ].join('\n'),
    );
  });

  it('marks each list as written tight or loose, a nested list on its own', () => {
    const cases: [string, string][] = [
      ['- a\n- b', '<ul data-tight="true">'],
      ['- a\n\n- b', '<ul data-tight="false">'],
      ['1. a\n\n   b\n2. c', '<ol data-tight="false">'],
      ['- a\n\n  - b\n  - c\n\n- d', '<ul data-tight="false">|<ul data-tight="true">'],
      ['- a\n  > b\n- c', '<ul data-tight="true">'],
    ];
    for (const [text, want] of cases) {
      const opens = md(`---\ntitle: t\n---\n${text}`).content.match(/<[uo]l[^>]*>/g) ?? [];
      expect(opens.join('|'), text).toBe(want);
    }
  });

  it('gives a list item that starts with another block an empty first paragraph, so that the block stays in the item', () => {
    const text = ['- ```', '  code', '  ```', '- > quoted', '- - nested', '- # Heading', '- * * *'];
    expect(md(`---\ntitle: t\n---\n${text.join('\n')}`).content.replace(/>\n</g, '><')).toBe(
      [
        '<ul data-tight="true">',
        '<li><p></p><pre><code>code\n</code></pre></li>',
        '<li><p></p><blockquote><p>quoted</p></blockquote></li>',
        '<li><p></p><ul data-tight="true"><li>nested</li></ul></li>',
        '<li><p></p><h1>Heading</h1></li>',
        '<li><p></p><hr></li>',
        '</ul>',
      ].join(''),
    );
  });

  it.each([
    [
      'anchors, link targets, fragments, colours and references hold none',
      '[Intro](#intro) [x](https://e.x/p#frag) https://e.x/#bare <span style="background-color: #ffaaaa">c</span> color: #fff #real',
      ['real'],
    ],
    ['raw style and script hold none', '<style>p { color: #abcdef }</style>\n\n<p>#kept</p>', ['kept']],
  ])('hashtags: %s', (_, text, tags) => {
    expect(md(`---\ntitle: t\n---\n${text}`).tags).toEqual(tags);
  });
});

const b64 = (s: string) => Buffer.from(s).toString('base64');
const resource = (data: string, mime: string, name?: string) =>
  `<resource><data encoding="base64">${b64(data)}</data><mime>${mime}</mime>${name ? `<resource-attributes><file-name>${name}</file-name></resource-attributes>` : ''}</resource>`;
const enexNote = (inner: string, extra = '') =>
  `<note><title> T </title><content><![CDATA[<?xml version="1.0"?><!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd"><en-note>${inner}</en-note>]]></content><created>20240102T030405Z</created><updated></updated><tag> x </tag><tag></tag>${extra}</note>`;
const enex = (...notes: string[]) => `<?xml version="1.0" encoding="UTF-8"?><en-export>${notes.join('')}</en-export>`;
const md5 = (s: string) => createHash('md5').update(s).digest('hex');

describe('the ENEX reader', () => {
  it('reads title, dates, tags and de-duplicates resources by digest, names made unique ignoring case', async () => {
    const res = [
      resource('same', 'image/png', 'A.png'),
      resource('same', 'image/png', 'copy.png'),
      resource('other', 'image/png', 'a.PNG'),
      resource('pdf', 'application/pdf'),
      resource('?', 'x/unknown'),
    ].join('');
    const media = `<en-media hash="${md5('same')}" type="image/png"/><en-media hash="${md5('pdf')}" type="application/pdf"/><en-media hash="feed"/>`;
    const [note] = await parseEnex(enex(enexNote(`<div>hi&amp;</div>${media}`, res)), NOW);
    expect(note.title).toBe('T');
    expect([note.createdAt, note.updatedAt]).toEqual(['2024-01-02T03:04:05.000Z', '2024-01-02T03:04:05.000Z']);
    expect(note.tags).toEqual(['x']);
    expect(note.attachments.map((a) => [a.fileName, a.mimeType])).toEqual([
      ['A.png', 'image/png'],
      ['a_1.PNG', 'image/png'],
      ['attachment.pdf', 'application/pdf'],
      ['attachment.bin', 'x/unknown'],
    ]);
    expect(note.content).toBe(
      '<div>hi&amp;</div><img src="A.png" alt="A.png" /><p>[添付ファイル: <a href="attachment.pdf">attachment.pdf</a>]</p><p>[リソース: feed]</p>',
    );
  });

  it('makes each en-todo a stored task item with the text after it', async () => {
    const [note] = await parseEnex(
      enex(enexNote('<div><en-todo checked="true"/>done</div><div><en-todo/>open <b>bold</b></div><p>after</p>')),
      NOW,
    );
    expect(note.content).toBe(
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>done</p></li><li data-type="taskItem" data-checked="false"><p>open <b>bold</b></p></li></ul><p>after</p>',
    );
  });

  it.each([
    [
      'no title, HTML entity in the body, no en-note',
      `<note><title></title><content>plain &lt;b&gt;</content></note>`,
      'Untitled',
      '<p>plain &lt;b&gt;</p>',
    ],
    [
      'an entity XML does not know',
      `<note><title>E</title><content><![CDATA[<en-note><div>a&nbsp;b</div></en-note>]]></content></note>`,
      'E',
      '<div>a\u00a0b</div>',
    ],
  ])('%s', async (_, body, title, content) => {
    const [note] = await parseEnex(enex(body), NOW);
    expect([note.title, note.content]).toEqual([title, content]);
  });

  // the shape of a pretty-printed export: a line break before the declaration, entities of HTML
  const pretty = (title: string, created: string, enml: string) =>
    `  <note>\n    <title>${title}</title>\n    <content>\n      <![CDATA[\n<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n<!DOCTYPE en-note SYSTEM "http://xml.evernote.com/pub/enml2.dtd">\n<en-note>${enml}</en-note>      ]]>\n    </content>\n    <created>${created}</created>\n  </note>\n`;

  it('reads a pretty-printed export with HTML entities as XML, keeping the text after each task and picture', async () => {
    const png = resource('png', 'image/png', 'pic.png');
    const body = `<div><en-todo checked="true"/>bought&nbsp;milk</div><div><en-todo/>call&hellip; <b>Bob</b></div><div><en-media hash="${md5('png')}" type="image/png"/>the caption &copy;</div>`;
    const note = pretty('Shop', '20240102T030405Z', body).replace('</note>', `${png}</note>`);
    const [read] = await parseEnex(enex(note), NOW);
    expect(read.content).toBe(
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>bought\u00a0milk</p></li><li data-type="taskItem" data-checked="false"><p>call\u2026 <b>Bob</b></p></li></ul><div><img src="pic.png" alt="pic.png" />the caption \u00a9</div>',
    );
  });

  it('reads a content that nests a CDATA section of its own, and an empty note whose content is its declaration', async () => {
    const nested = `<note><title>N</title><content>\n  <![CDATA[<?xml version="1.0" encoding="UTF-8"?>\n<en-note><div>one</div>\n<![CDATA[>]]>\n<div>two</div>\n</en-note>  ]]>\n</content><created>20240102T030405Z</created></note>`;
    const empty = `<note><title>Empty</title><content>\n  <![CDATA[<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n  ]]>\n</content><created>20240103T030405Z</created></note>`;
    const read = await parseEnex(enex(nested + empty), NOW);
    expect(read.map((n) => n.title)).toEqual(['N', 'Empty']);
    expect(read[0]!.content).toContain('<div>one</div>');
    expect(read[0]!.content).toContain('<div>two</div>');
    expect(read[0]!.content).not.toContain('CDATA');
    expect(read[1]!.content).toBe('');
  });

  it('keeps the text after a task and a picture in a body that is no XML', async () => {
    const [read] = await parseEnex(
      enex(enexNote('<div><en-todo checked="true"/>first<br></div><div><en-media hash="feed"/>caption</div><p>unclosed')),
      NOW,
    );
    expect(read.content).toContain('<li data-type="taskItem" data-checked="true"><p>first<br');
    expect(read.content).toContain('[リソース: feed]</p>caption');
    expect(read.content).toContain('unclosed');
  });

  it('makes the checklists of the newer ENML task lists', async () => {
    const list =
      '<ul style="--en-todo:true;"><li style="--en-checked:true;"><div>done</div></li><li style="--en-checked:false;"><div>open <i>soon</i></div></li><li>bare</li></ul><ul><li>plain</li></ul>';
    const [read] = await parseEnex(enex(pretty('Todo', '20240102T030405Z', list)), NOW);
    expect(read.content).toBe(
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>done</p></li><li data-type="taskItem" data-checked="false"><p>open <i>soon</i></p></li><li data-type="taskItem" data-checked="false"><p>bare</p></li></ul><ul><li>plain</li></ul>',
    );
  });

  it('gives two notes of one title on one day two keys, and a note read again the same one', async () => {
    const notes = await parseEnex(
      enex(pretty('Same', '20240102T030405Z', '<div>a</div>'), pretty('Same', '20240102T180000Z', '<div>b</div>')),
      NOW,
    );
    const keys = notes.map(importKey);
    expect(new Set(keys).size).toBe(2);
    expect(importKey((await parseEnex(enex(pretty('Same', '20240102T030405Z', '<div>a</div>')), NOW))[0])).toBe(keys[0]);
  });

  it('fails a file that is no XML', async () => {
    await expect(parseEnex('<en-export><note>', NOW)).rejects.toThrow(ENEX_XML_ERROR);
  });

  it.each([
    [
      ['a.png', 'A.PNG', 'a.png', 'b'],
      ['a.png', 'A_1.PNG', 'a_2.png', 'b'],
    ],
    [
      ['x', 'x'],
      ['x', 'x_1'],
    ],
  ])('unique names %j', (names, out) => {
    expect(uniqueNames(names)).toEqual(out);
  });

  it.each([0, 1, 55, 56, 64, 1000])('MD5 of %i bytes', (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37) & 255);
    expect(md5Hex(bytes)).toBe(createHash('md5').update(bytes).digest('hex'));
  });

  it.each([
    ['20240102T030405', '2024-01-02T03:04:05.000Z'],
    ['2024-01-02T03:04:05Z', '2024-01-02T03:04:05.000Z'],
    ['junk', NOW_ISO],
  ])('date %j', (raw, iso) => {
    expect(enexDate(raw, NOW)).toBe(iso);
  });
});

describe('HTML and text files', () => {
  it.each([
    [
      '<html><head><title>Doc</title></head><body><h1>H</h1><script>x()</script><p onclick="y()">p</p></body></html>',
      'Doc',
      '<h1>H</h1><p>p</p>',
    ],
    ['<h1>First <b>one</b></h1><p>t</p>', 'First one', '<h1>First <strong>one</strong></h1><p>t</p>'],
    ['<p>only</p>', 'page', '<p>only</p>'],
  ])('HTML %#', (text, title, content) => {
    const note = parseHtmlNote(text, 'page.html', NOW);
    expect([note.title, note.content, note.tags, note.createdAt]).toEqual([title, content, [], NOW_ISO]);
  });

  it.each([
    [' Title \n<b>&"\n', 'Title', '<p> Title </p>\n<p>&lt;b&gt;&amp;&quot;</p>\n<p></p>'],
    ['', 'memo', '<p></p>'],
  ])('text %#', (text, title, content) => {
    const note = parseTextNote(text, 'memo.txt', NOW);
    expect([note.title, note.content]).toEqual([title, content]);
  });
});

describe('text encodings', () => {
  const utf16 = (text: string, bigEndian: boolean) => {
    const out = [bigEndian ? 0xfe : 0xff, bigEndian ? 0xff : 0xfe];
    for (const c of text) {
      const u = c.charCodeAt(0);
      out.push(...(bigEndian ? [u >> 8, u & 255] : [u & 255, u >> 8]));
    }
    return Uint8Array.from(out);
  };

  it.each([
    ['UTF-16 little-endian by its mark', utf16('Notiz é\r\nzwei', false), 'Notiz é\r\nzwei'],
    ['UTF-16 big-endian by its mark', utf16('日本語', true), '日本語'],
    ['UTF-8 with its mark', Uint8Array.from([0xef, 0xbb, 0xbf, 0x61, 0xc3, 0xa9]), 'aé'],
    ['UTF-8', new TextEncoder().encode('plain ü'), 'plain ü'],
  ])('reads %s', (_, bytes, text) => {
    expect(decodeText(bytes, 'f.txt')).toBe(text);
  });

  // "Café", "Привет" and "日本語" in windows-1252, KOI8-R and Shift_JIS
  const cafe = Uint8Array.from([0x43, 0x61, 0x66, 0xe9]);
  const privet = Uint8Array.from([0xf0, 0xd2, 0xc9, 0xd7, 0xc5, 0xd4]);
  const nihongo = Uint8Array.from([0x93, 0xfa, 0x96, 0x7b, 0x8c, 0xea]);

  it('refuses bytes that are no UTF-8 unless an encoding is chosen, and reads them in the chosen one', () => {
    for (const bytes of [cafe, privet, nihongo]) expect(() => decodeText(bytes, 'old.txt')).toThrow(NotUtf8Error);
    expect([decodeText(cafe, 'a', 'windows-1252'), decodeText(privet, 'b', 'koi8-r'), decodeText(nihongo, 'c', 'shift_jis')]).toEqual([
      'Café',
      'Привет',
      '日本語',
    ]);
  });

  it('splits a text with CR line ends into its lines', () => {
    const bytes = Uint8Array.from([...nihongo, 0x0d, 0x61, 0x0d, 0x62]);
    const note = parseTextNote(decodeText(bytes, 'm.txt', 'shift_jis'), 'm.txt', NOW);
    expect([note.title, note.content]).toEqual(['日本語', '<p>日本語</p>\n<p>a</p>\n<p>b</p>']);
  });
});

describe('the rules of the run', () => {
  it.each([
    ['/in/a.png', '/in', true],
    ['/in/sub/../a.png', '/in', true],
    ['/in/../etc/passwd', '/in', false],
    ['file:///in/a%20b.png', '/in', true],
    ['file:///etc/passwd', '/in', false],
    ['/inside/a.png', '/in', false],
    ['/in', '/in', false],
  ])('%s inside %s: %s', (path, folder, inside) => {
    expect(isInsideFolder(path, folder)).toBe(inside);
  });

  it.each([
    ['data:image/png;base64,QUJD', 'image/png', 'ABC'],
    ['data:image/svg+xml,%3Csvg%3E', 'image/svg+xml', '<svg>'],
    ['data:image/png;base64,QU%4AD', 'image/png', 'ABC'],
    ['data:text/plain;base64,QUJD', null, null],
  ])('data URL %s', (src, mime, text) => {
    const got = dataUrlImage(src);
    expect(got && [got.mime, new TextDecoder().decode(got.bytes)]).toEqual(mime === null ? null : [mime, text]);
  });

  it('points images at their stored copies by path, then by decoded last segment', () => {
    const refs = new Map([
      ['/in/a b.png', 'resources/images/a b.png'],
      ['c.png', 'resources/images/c_1.png'],
    ]);
    const html = '<p><img src="/in/a b.png" alt="x"><img alt="y" src="other/c%2Epng"><img src="none.png"></p>';
    expect(rewriteImageSources(html, refs)).toBe(
      '<p><img src="resources/images/a b.png" alt="x"><img alt="y" src="resources/images/c_1.png"><img src="none.png"></p>',
    );
  });

  it('forgets the queued copies into the folder of a note that failed', () => {
    const copies = new QueuedCopies();
    copies.add('/src/a.png', '/nb/shard_0001/aaaaaaaa/resources/images/a.png', 'a.png');
    copies.add('/src/b.png', '/nb/shard_0001/aaaaaaaab/resources/images/b.png', 'b.png');
    copies.dropUnder('/nb/shard_0001/aaaaaaaa');
    expect(copies.jobs).toEqual([{ source_path: '/src/b.png', dest_path: '/nb/shard_0001/aaaaaaaab/resources/images/b.png' }]);
  });

  it.each([
    ['2024-03-05T00:00:00.000Z', false, 'A::2024-03-05T00:00:00.000Z'],
    ['2024-03-05T01:00:00+09:00', false, 'A::2024-03-04T16:00:00.000Z'],
    ['2024-03-05T23:59:00.000Z', true, 'A::day::2024-03-05'],
  ])('duplicate key of %j (undated: %j)', (createdAt, undated, key) => {
    expect(importKey({ title: 'A', createdAt, undated })).toBe(key);
  });
});

describe('export folders', () => {
  const nfc = 'r\u00e9sum\u00e9.pdf';
  const nfd = 're\u0301sume\u0301.pdf';
  it.each([
    [[nfd], nfc, nfd],
    [[nfc], nfd, nfc],
    [[nfd], encodeURIComponent(nfc), nfd],
    [['a b.png'], 'a%20b.png', 'a b.png'],
    [['x.png'], 'y.png', null],
  ])('finds %j when asked for %j', (listing, wanted, found) => {
    expect(findListed(listing, wanted)).toBe(found);
  });

  it('makes every prefix of every category path a folio, shallowest first, then by name', () => {
    expect(folioPaths([['b', 'c'], ['a'], ['b']])).toEqual([['a'], ['b'], ['b', 'c']]);
  });

  it.each([
    [
      'upnote',
      '[cv](Files/r%C3%A9sum%C3%A9.pdf) ![i](Files/p.png) [png](Files/q.png) [w](https://x)',
      ['résumé.pdf'],
      '[cv](resources/r%C3%A9sum%C3%A9.pdf) ![i](Files/p.png) [png](Files/q.png) [w](https://x)',
    ],
    [
      'onenote',
      '[f](../../resources/a.txt) [g](resources/b.zip) [h](Files/c.txt)',
      ['a.txt', 'b.zip'],
      '[f](resources/a.txt) [g](resources/b.zip) [h](Files/c.txt)',
    ],
  ] as const)('attachment links of the %s layout', (layout, text, names, out) => {
    expect(attachmentLinks(text, layout)).toEqual({ names, text: out });
  });

  it('writes escaped parentheses of link targets as %28 and %29', () => {
    expect(escapedParens('[a](Files/x\\(1\\).pdf) \\(kept\\)')).toBe('[a](Files/x%281%29.pdf) \\(kept\\)');
  });
});
