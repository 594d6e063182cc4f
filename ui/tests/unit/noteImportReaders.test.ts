// @vitest-environment jsdom
// The note readers of the import as pure functions: Markdown (front matter, dates, titles,
// images, tags, blocks and inline marks), ENEX, HTML and text, and the small rules the run
// uses (paths kept inside their folder, data-URL images, duplicate keys by UTC day).

import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { markdownDate, enexDate } from '../../features/importedNote';
import { inlineMarkdown, markdownToHtml, parseMarkdownNote } from '../../features/importMarkdown';
import { ENEX_XML_ERROR, parseEnex, uniqueNames } from '../../features/importEnex';
import { parseHtmlNote, parseTextNote } from '../../features/importPlain';
import { md5Hex } from '../../features/md5';
import { dataUrlImage, isInsideFolder, rewriteImageSources } from '../../features/noteImport';
import { QueuedCopies, duplicateKey } from '../../features/importWriters';
import { attachmentLinks, escapedParens, findListed, folioPaths } from '../../features/noteImportFolder';

const NOW = Date.UTC(2026, 0, 2, 3, 4, 5);
const NOW_ISO = new Date(NOW).toISOString();
const md = (text: string, fileName = 'note.md', strip = true) => parseMarkdownNote(text, { fileName, folder: '/in', stripDuplicateTitle: strip, now: NOW });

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
    ['created and modified', '---\ncreated_at: 2024-01-01\nmodified: "2024-02-02"\n---\nx', '2024-01-01T00:00:00.000Z', '2024-02-02T00:00:00.000Z'],
    ['none', 'x', NOW_ISO, NOW_ISO],
  ])('dates from the front matter: %s', (_, text, created, updated) => {
    const note = md(text);
    expect([note.createdAt, note.updatedAt]).toEqual([created, updated]);
  });

  it.each([
    ['front matter wins', '---\ntitle: "Given"\n---\n# Heading\n', 'note.md', 'Given', '<h1>Heading</h1>'],
    ['first heading, marks and images out, images kept', '\n# **Bold** _it_ ![x](p.png)\nrest', 'n.md', 'Bold it', '<p><img src="/in/p.png" alt="x"></p>\n<p>rest</p>'],
    ['a two-line file takes its last line', 'first line\nsecond line', 'n.md', 'second line', '<p>first line</p>'],
    ['a short file whose last line is a list item', 'intro\n- item', 'fallback.md', 'fallback', '<p>intro</p>\n<ul><li>item</li></ul>'],
    ['the file name, its echo on the first line removed', 'My Note!\n1\n2\n3\n4\n5\n6', 'my-note.md', 'my-note', '<p>1</p>\n<p>2</p>\n<p>3</p>\n<p>4</p>\n<p>5</p>\n<p>6</p>'],
  ])('title: %s', (_, text, fileName, title, html) => {
    const note = md(text, fileName);
    expect(note.title).toBe(title);
    expect(note.content).toBe(html);
  });

  it('keeps the title line when stripping is off', () => {
    expect(md('# Head\nbody', 'n.md', false).content).toBe('<h1>Head</h1>\n<p>body</p>');
  });

  it('collects both image forms once each, relative ones from the file folder', () => {
    const note = md('![a](img/a\\(1\\).png "t") ![[b.jpg]] ![again](img/a\\(1\\).png) ![abs](/pics/c.gif) ![web](https://x/y.png)');
    expect(note.attachments).toEqual([
      { fileName: 'a(1).png', mimeType: 'image/png', sourcePath: '/in/img/a(1).png' },
      { fileName: 'c.gif', mimeType: 'image/gif', sourcePath: '/pics/c.gif' },
      { fileName: 'b.jpg', mimeType: 'image/jpeg', sourcePath: '/in/b.jpg' },
    ]);
    expect(note.content).toContain('<img src="/in/b.jpg" alt="b.jpg">');
  });

  it.each([
    ['***a*** **b** *c* _d_ ~~e~~ snake_case_name', '<strong><em>a</em></strong> <strong>b</strong> <em>c</em> <em>d</em> <s>e</s> snake_case_name'],
    ['a `x < *y*` b', 'a <code>x &lt; *y*</code> b'],
    ['[site](https://e.x/?a=1&b=2) & 1 < 2', '<a href="https://e.x/?a=1&amp;b=2">site</a> &amp; 1 &lt; 2'],
    ['<b>open <i>two', '<b>open <i>two</i></b>'],
    ['<script>alert(1)', '<script>alert(1)'],
    ['&amp; stays, &copy; stays', '&amp; stays, &copy; stays'],
  ])('inline %j', (line, html) => {
    expect(inlineMarkdown(line)).toBe(html);
  });

  it('turns blocks into HTML', () => {
    const lines = ['```ts', 'a < b && "c"', '```', '---', '## Two', '> quoted', '>', '> - in', '1. one', '2. two', '+ p', '* q', '', 'para'];
    expect(markdownToHtml(lines)).toBe(
      [
        '<pre><code class="language-ts">a &lt; b &amp;&amp; &quot;c&quot;</code></pre>',
        '<hr>',
        '<h2>Two</h2>',
        '<blockquote><p>quoted</p>\n<ul><li>in</li></ul></blockquote>',
        '<ol><li>one</li><li>two</li></ol>',
        '<ul><li>p</li><li>q</li></ul>',
        '<p>para</p>',
      ].join('\n'),
    );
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
    const res = [resource('same', 'image/png', 'A.png'), resource('same', 'image/png', 'copy.png'), resource('other', 'image/png', 'a.PNG'), resource('pdf', 'application/pdf'), resource('?', 'x/unknown')].join('');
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
    expect(note.content).toBe('<div>hi&amp;</div><img src="A.png" alt="A.png" /><p>[添付ファイル: attachment.pdf]</p><p>[リソース: feed]</p>');
  });

  it('makes each en-todo a stored task item with the text after it', async () => {
    const [note] = await parseEnex(enex(enexNote('<div><en-todo checked="true"/>done</div><div><en-todo/>open <b>bold</b></div><p>after</p>')), NOW);
    expect(note.content).toBe('<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>done</p></li><li data-type="taskItem" data-checked="false"><p>open <b>bold</b></p></li></ul><p>after</p>');
  });

  it.each([
    ['no title, HTML entity in the body, no en-note', `<note><title></title><content>plain &lt;b&gt;</content></note>`, 'Untitled', '<p>plain &lt;b&gt;</p>'],
    ['an entity XML does not know', `<note><title>E</title><content><![CDATA[<en-note><div>a&nbsp;b</div></en-note>]]></content></note>`, 'E', '<div>a\u00a0b</div>'],
  ])('%s', async (_, body, title, content) => {
    const [note] = await parseEnex(enex(body), NOW);
    expect([note.title, note.content]).toEqual([title, content]);
  });

  it('fails a file that is no XML', async () => {
    await expect(parseEnex('<en-export><note>', NOW)).rejects.toThrow(ENEX_XML_ERROR);
  });

  it.each([
    [['a.png', 'A.PNG', 'a.png', 'b'], ['a.png', 'A_1.PNG', 'a_2.png', 'b']],
    [['x', 'x'], ['x', 'x_1']],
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
    ['<html><head><title>Doc</title></head><body><h1>H</h1><script>x()</script><p onclick="y()">p</p></body></html>', 'Doc', '<h1>H</h1><p>p</p>'],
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
    const refs = new Map([['/in/a b.png', 'resources/images/a b.png'], ['c.png', 'resources/images/c_1.png']]);
    const html = '<p><img src="/in/a b.png" alt="x"><img alt="y" src="other/c%2Epng"><img src="none.png"></p>';
    expect(rewriteImageSources(html, refs)).toBe('<p><img src="resources/images/a b.png" alt="x"><img alt="y" src="resources/images/c_1.png"><img src="none.png"></p>');
  });

  it('forgets the queued copies into the folder of a note that failed', () => {
    const copies = new QueuedCopies();
    copies.add('/src/a.png', '/nb/shard_0001/aaaaaaaa/resources/images/a.png', 'a.png');
    copies.add('/src/b.png', '/nb/shard_0001/aaaaaaaab/resources/images/b.png', 'b.png');
    copies.dropUnder('/nb/shard_0001/aaaaaaaa');
    expect(copies.jobs).toEqual([{ source_path: '/src/b.png', dest_path: '/nb/shard_0001/aaaaaaaab/resources/images/b.png' }]);
  });

  it.each([
    ['2024-03-05T00:00:00.000Z', 'A::2024-03-05'],
    ['2024-03-05T01:00:00+09:00', 'A::2024-03-04'],
    [Date.UTC(2024, 2, 5, 23, 59), 'A::2024-03-05'],
  ])('duplicate key of %j', (created, key) => {
    expect(duplicateKey('A', created)).toBe(key);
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
    ['upnote', '[cv](Files/r%C3%A9sum%C3%A9.pdf) ![i](Files/p.png) [png](Files/q.png) [w](https://x)', ['résumé.pdf'], '[cv](resources/r%C3%A9sum%C3%A9.pdf) ![i](Files/p.png) [png](Files/q.png) [w](https://x)'],
    ['onenote', '[f](../../resources/a.txt) [g](resources/b.zip) [h](Files/c.txt)', ['a.txt', 'b.zip'], '[f](resources/a.txt) [g](resources/b.zip) [h](Files/c.txt)'],
  ] as const)('attachment links of the %s layout', (layout, text, names, out) => {
    expect(attachmentLinks(text, layout)).toEqual({ names, text: out });
  });

  it('writes escaped parentheses of link targets as %28 and %29', () => {
    expect(escapedParens('[a](Files/x\\(1\\).pdf) \\(kept\\)')).toBe('[a](Files/x%281%29.pdf) \\(kept\\)');
  });
});
