// @vitest-environment jsdom
// The stored note HTML through the real editor schema: what is read comes back out byte for
// byte in the stored form, and the rewriting between stored and shown forms.

import { Editor } from '@tiptap/core';
import { afterAll, describe, expect, it } from 'vitest';
import { extractHashtags, isValidTagName, tagAdderEntries, typedTagName } from '../../editor/hashtags';
import { dragFileName, localFilePath } from '../../storage/noteImages';
import { sanitizeNoteHtml } from '../../editor/sanitize';
import { noteSchemaExtensions } from '../../editor/schema';
import { displayToStored, storedHtmlOf, storedToDisplay } from '../../editor/displayHtml';
import { HELD_SRC_ATTRIBUTE, localFileUrl, newImageName, thumbnailReference, type NoteDisplayContext } from '../../storage/storedHtml';
import { isAllowedLinkUrl } from '../../editor/urls';

const editor = new Editor({ extensions: noteSchemaExtensions() });
afterAll(() => editor.destroy());

function roundTrip(html: string): string {
  editor.commands.setContent(html);
  return storedHtmlOf(editor.state.doc, editor.schema);
}

const A = 'target="_blank" rel="noopener noreferrer nofollow" class="text-vault-accent underline cursor-pointer"';
const TASK = (checked: boolean, text: string) =>
  `<li data-checked="${checked}" data-type="taskItem"><label><input type="checkbox"${checked ? ' checked="checked"' : ''}><span></span></label><div><p>${text}</p></div></li>`;

describe('stored note HTML', () => {
  it('reads and writes each form exactly', () => {
    const cases: [string, string, string][] = [
      ['empty body', '', '<p></p>'],
      [
        'empty and "false" data-checked',
        '<ul data-type="taskList"><li data-checked="" data-type="taskItem"><p>a</p></li><li data-checked="false" data-type="taskItem"><p>b</p></li></ul>',
        `<ul data-type="taskList">${TASK(true, 'a')}${TASK(false, 'b')}</ul><p></p>`,
      ],
      [
        'nested task list',
        `<ul data-type="taskList"><li data-checked="true" data-type="taskItem"><div><p>a</p><ul data-type="taskList">${TASK(false, 'b')}</ul></div></li></ul><p></p>`,
        `<ul data-type="taskList"><li data-checked="true" data-type="taskItem"><label><input type="checkbox" checked="checked"><span></span></label><div><p>a</p><ul data-type="taskList">${TASK(false, 'b')}</ul></div></li></ul><p></p>`,
      ],
      [
        'ol start and type',
        '<ol start="3" type="a"><li><p>x</p></li></ol><ol start="1"><li><p>y</p></li></ol><p></p>',
        '<ol start="3" type="a"><li><p>x</p></li></ol><ol><li><p>y</p></li></ol><p></p>',
      ],
      [
        'table without widths',
        '<table><tbody><tr><th>h</th><th>i</th></tr><tr><td>a</td><td align="center">b</td></tr></tbody></table><p></p>',
        '<table style="min-width: 50px"><colgroup><col style="min-width: 25px"><col style="min-width: 25px"></colgroup><tbody><tr><th colspan="1" rowspan="1"><p>h</p></th><th colspan="1" rowspan="1"><p>i</p></th></tr><tr><td colspan="1" rowspan="1"><p>a</p></td><td colspan="1" rowspan="1" style="text-align: center"><p>b</p></td></tr></tbody></table><p></p>',
      ],
      [
        'table with widths, one below the minimum',
        '<table><colgroup><col width="80"><col width="10"></colgroup><tr><td>a</td><td style="text-align: right">b</td></tr></table>',
        '<table style="width: 90px"><colgroup><col style="width: 80px"><col style="width: 25px"></colgroup><tbody><tr><td colspan="1" rowspan="1" colwidth="80"><p>a</p></td><td colspan="1" rowspan="1" colwidth="10" style="text-align: right"><p>b</p></td></tr></tbody></table><p></p>',
      ],
      [
        'table with one width',
        '<table><tr><td colwidth="100">a</td><td>b</td></tr></table><p></p>',
        '<table style="min-width: 125px"><colgroup><col style="width: 100px"><col style="min-width: 25px"></colgroup><tbody><tr><td colspan="1" rowspan="1" colwidth="100"><p>a</p></td><td colspan="1" rowspan="1"><p>b</p></td></tr></tbody></table><p></p>',
      ],
      [
        'open and closed accordions',
        '<div class="kq-accordion is-open"><div class="kq-accordion-header"><p>T</p></div><div class="kq-accordion-body"><p>B</p></div></div><div class="kq-accordion"><div class="kq-accordion-header"><h2>U</h2></div><div class="kq-accordion-body"><p>C</p></div></div><p></p>',
        '<div class="kq-accordion is-open"><div class="kq-accordion-header"><p>T</p></div><div class="kq-accordion-body"><p>B</p></div></div><div class="kq-accordion"><div class="kq-accordion-header"><h2>U</h2></div><div class="kq-accordion-body"><p>C</p></div></div><p></p>',
      ],
      [
        'indents, nine giving 8, junk giving 0',
        '<p data-indent="9">a</p><h2 data-indent="1">b</h2><blockquote data-indent="2"><p>c</p></blockquote><p data-indent="x">d</p>',
        '<p data-indent="8" style="margin-left: 16em">a</p><h2 data-indent="1" style="margin-left: 2em">b</h2><blockquote data-indent="2" style="margin-left: 4em"><p>c</p></blockquote><p>d</p>',
      ],
      [
        'hr data attributes kept, others dropped',
        '<hr data-kind="wave" data-x.y_z-1="2" data-ü="3" class="c" id="i"><p></p>',
        '<hr data-kind="wave" data-x.y_z-1="2" data-ü="3"><p></p>',
      ],
      [
        'code block language and white space',
        '<pre><code class="language-ts">a  b\n  c</code></pre><pre><code>#x</code></pre><p></p>',
        '<pre><code class="language-ts">a  b\n  c</code></pre><pre><code>#x</code></pre><p></p>',
      ],
      [
        'marks and their other spellings',
        '<p><b>b</b><i>i</i><u>u</u><del>d</del><strike>k</strike><code>c</code><mark>m</mark><span style="font-weight: 700">w</span><b style="font-weight: normal">n</b></p>',
        '<p><strong>b</strong><em>i</em><u>u</u><s>dk</s><code>c</code><mark>m</mark><strong>w</strong>n</p>',
      ],
      [
        'links in attribute order; refused addresses become text',
        '<p><a href="https://x.test/a" title="t" target="_self">ok</a> <a href="javascript:alert(1)">bad</a> <a href="quillmar://note/P1/n_1">note</a></p>',
        `<p><a ${A} href="https://x.test/a" title="t">ok</a> bad <a ${A} href="quillmar://note/P1/n_1">note</a></p>`,
      ],
      [
        'images inline with their attributes',
        '<p><img src="resources/images/a.png" alt="a" title="t" width="10" height="20" data-cover-image="true" data-other="x"></p>',
        '<p><img src="resources/images/a.png" alt="a" title="t" width="10" height="20" data-cover-image="true"></p>',
      ],
      [
        'a last list gains a trailing paragraph',
        '<ul><li><p>a</p><ol><li><p>b</p></li></ol></li></ul>',
        '<ul><li><p>a</p><ol><li><p>b</p></li></ol></li></ul><p></p>',
      ],
    ];
    for (const [name, input, want] of cases) expect(roundTrip(input), name).toBe(want);
  });

  it('an inserted table is 3 x 3 with a header row and a 75 px minimum', () => {
    editor.commands.setContent('<p></p>');
    editor.commands.insertTable({ rows: 3, cols: 3, withHeaderRow: true });
    const html = storedHtmlOf(editor.state.doc, editor.schema);
    expect(
      html.startsWith(
        '<table style="min-width: 75px"><colgroup><col style="min-width: 25px"><col style="min-width: 25px"><col style="min-width: 25px"></colgroup><tbody><tr><th colspan="1" rowspan="1"><p></p></th>',
      ),
    ).toBe(true);
    expect(html.match(/<th /g)).toHaveLength(3);
    expect(html.match(/<td /g)).toHaveLength(6);
  });

  it('indenting nine times stops at 8', () => {
    editor.commands.setContent('<p>x</p>');
    for (let i = 0; i < 9; i++) {
      editor.commands.updateAttributes('paragraph', { indent: Math.min(8, (editor.getAttributes('paragraph').indent ?? 0) + 1) });
    }
    expect(storedHtmlOf(editor.state.doc, editor.schema)).toBe('<p data-indent="8" style="margin-left: 16em">x</p>');
  });
});

describe('hashtags', () => {
  it('extracts names outside code, in order, once each', () => {
    const cases: [string, string[]][] = [
      ['<p>a#b and #idea, #idea again</p>', ['b', 'idea']],
      ['<p>#one</p><p>#two</p>', ['one', 'two']],
      ['<p>x <code>#code</code> y</p><pre><code>#pre</code></pre><p>#after</p>', ['after']],
      ['<p>#日本語タグ-x #-no #_ok</p>', ['日本語タグ-x', '_ok']],
      ['<p>#a</p><p>b</p>', ['a']],
      ['<td>#cell</td><td>#next</td>', ['cell', 'next']],
      ['<p><strong>#bo</strong>ld</p>', ['bold']],
    ];
    for (const [html, want] of cases) expect(extractHashtags(html), html).toEqual(want);
  });

  it('lists the tag adder\'s tags most used first and turns typed blanks into "_"', () => {
    const counts = new Map([
      ['Idea', 1],
      ['ideas', 4],
      ['work', 9],
      ['sideA', 4],
    ]);
    expect(tagAdderEntries(' IDE ', counts)).toEqual(['ideas', 'sideA', 'Idea']);
    expect(tagAdderEntries('', counts)).toEqual(['work', 'ideas', 'sideA', 'Idea']);
    expect(typedTagName('  two  words\tthree ')).toBe('two_words_three');
  });

  it('knows a valid tag name', () => {
    const cases: [string, boolean][] = [
      ['idea', true],
      ['日本', true],
      ['a-b', true],
      ['-a', false],
      ['a b', false],
      ['', false],
      ['a#b', false],
    ];
    for (const [name, want] of cases) expect(isValidTagName(name), name).toBe(want);
  });
});

describe('addresses and the sanitiser', () => {
  it('allows only the listed link addresses', () => {
    const cases: [string, boolean][] = [
      ['https://a.test', true],
      ['HTTP://a', true],
      ['mailto:x@y', true],
      ['quillmar://note/a/b', true],
      ['xmpp:a', true],
      ['/relative', true],
      ['#frag', true],
      ['page.html', true],
      ['foo/bar', true],
      ['javascript:alert(1)', false],
      [' java\tscript:alert(1)', false],
      ['vbscript:x', false],
      ['data:text/html,x', false],
      ['vault://x', false],
      ['', false],
    ];
    for (const [url, want] of cases) expect(isAllowedLinkUrl(url), url).toBe(want);
  });

  it("keeps a link's address only for the schemes a note may follow", () => {
    const cases: [string, string | null][] = [
      ['https://a.test/x', 'https://a.test/x'],
      ['mailto:me@example.com?subject=Hi%20there', 'mailto:me@example.com?subject=Hi%20there'],
      ['MAILTO:Me@Example.com', 'MAILTO:Me@Example.com'],
      ['quillmar://note/a/b', 'quillmar://note/a/b'],
      ['page.html#top', 'page.html#top'],
      ['#frag', '#frag'],
      ['../up/a.md', '../up/a.md'],
      ['javascript:alert(1)', null],
      [' java\tscript:alert(1)', null],
      ['JaVaScRiPt:alert(1)', null],
      ['vbscript:msgbox(1)', null],
      ['data:text/html,<b>x</b>', null],
      ['data:image/png;base64,AA', null],
      ['mailtox:me@example.com', null],
      ['foo:bar', null],
    ];
    for (const [href, want] of cases) {
      const a = new DOMParser()
        .parseFromString(sanitizeNoteHtml(`<a href="${href.replace(/"/g, '&quot;')}">t</a>`), 'text/html')
        .querySelector('a');
      expect(a?.getAttribute('href') ?? null, href).toBe(want);
    }
  });

  it('keeps the allowed elements and attributes only', () => {
    const cases: [string, string][] = [
      ['<p onclick="x()">a<script>alert(1)</script><style>p{}</style></p>', '<p>a</p>'],
      ['<form><input value="v"><button>b</button>kept?</form><p>after</p>', '<p>after</p>'],
      ['<section><article>text</article></section>', 'text'],
      ['<iframe src="https://x"></iframe><object>o</object><embed>', ''],
      ['<a href="javascript:alert(1)" data-x="1">j</a>', '<a data-x="1">j</a>'],
      [
        '<img src="data:image/png;base64,AA" width="3"><img src="vault://localhost/resource?res=a"><img src="asset://localhost/a"><img src="ftp://x">',
        '<img src="data:image/png;base64,AA" width="3"><img src="vault://localhost/resource?res=a"><img src="asset://localhost/a"><img>',
      ],
      [
        '<details><summary>s</summary>d</details><table><colgroup><col colwidth="3"></colgroup></table>',
        '<details><summary>s</summary>d</details><table><colgroup><col colwidth="3"></colgroup></table>',
      ],
      // The older marks become the ones a note carries, keeping what they hold.
      [
        '<p><b class="x">bold <i>both</i></b> <del>gone</del> <strike>old</strike> a&lt;b&gt;</p>',
        '<p><strong class="x">bold <em>both</em></strong> <s>gone</s> <s>old</s> a&lt;b&gt;</p>',
      ],
    ];
    for (const [input, want] of cases) expect(sanitizeNoteHtml(input), input).toBe(want);
  });
});

function context(over: Partial<NoteDisplayContext> = {}): NoteDisplayContext {
  return { noteId: 'n1', notebookId: 'nb', folderPath: '/v/NB/shard_0001/n1', isEncrypted: false, displayMap: new Map(), ...over };
}

describe('shown and stored forms', () => {
  // Each host has its own form of local-file address; the stored body never changes with it.
  const HOSTS: [string, string, boolean][] = [
    ['desktop', 'asset://localhost/v/NB/', true],
    ['loopback', '/asset/v/NB/', false],
  ];
  it.each(HOSTS)('plain notes show local files in the %s form and store their references again', (_host, prefix, desktop) => {
    const w = window as { __QUILLMAR__?: unknown };
    if (desktop) w.__QUILLMAR__ = { invoke: async () => null, listen: () => () => undefined };
    try {
      const ctx = context();
      const stored =
        '<p><img src="resources/images/a.png"><img src="resourcesimages/b%20c.png"><img src="resources/.trash/d.png"></p><img src="resources/e.png">';
      const shown = storedToDisplay(stored, ctx).html;
      const a = localFileUrl('/v/NB/shard_0001/n1/resources/images/a.png');
      expect(a.startsWith(prefix)).toBe(true);
      expect(shown).toBe(
        `<p><img src="${a}" loading="eager"><img src="${localFileUrl('/v/NB/shard_0001/n1/resources/images/b%20c.png')}" loading="eager"><img src="resources/.trash/d.png" loading="eager"></p><p><img src="${localFileUrl('/v/NB/shard_0001/n1/resources/e.png')}" loading="eager"></p>`,
      );
      editor.commands.setContent(shown);
      const back = storedHtmlOf(editor.state.doc, editor.schema);
      const want =
        '<p><img src="resources/images/a.png"><img src="resources/images/b%20c.png"><img src="resources/.trash/d.png"></p><p><img src="resources/e.png"></p>';
      expect(displayToStored(back, ctx)).toBe(want);
      // A view that did not make these addresses (another window) stores the same body.
      expect(displayToStored(back, context())).toBe(want);
    } finally {
      delete w.__QUILLMAR__;
    }
  });

  it('drops images that cannot belong to the note', () => {
    const ctx = context();
    const cases: [string, string][] = [
      ['<p><img src="https://web.test/a.png">x<img src="data:image/png;base64,AAAA"></p>', '<p>x</p>'],
      ['<p><img src="asset://localhost/elsewhere/resources/images/z.png?v=2#f"></p>', '<p><img src="resources/images/z.png"></p>'],
      ['<p><img src="asset://localhost/%2Fv%2Fresources%2Fimages%2Fq%20r.png"></p>', '<p><img src="resources/images/q r.png"></p>'],
      ['<p><img src="/asset/elsewhere/resources/images/z.png?v=2#f"></p>', '<p><img src="resources/images/z.png"></p>'],
      ['<p><img src="/asset/%2Fv%2Fresources%2Fimages%2Fq%20r.png"></p>', '<p><img src="resources/images/q r.png"></p>'],
      [
        '<p><img src="vault://localhost/resource?res=a.dat&amp;k=nb&amp;n=shard_0001%2Fn1"></p>',
        '<p><img src="vault://localhost/resource?res=a.dat&amp;k=nb&amp;n=shard_0001%2Fn1"></p>',
      ],
      ['<p><img src="vault://localhost/resource?res=a.dat&amp;k=other&amp;n=shard_0001%2Fn1"></p>', '<p></p>'],
      ['<p><img src="/vault/resource?res=a.dat&amp;k=nb&amp;n=shard_0002%2Fn9">y</p>', '<p>y</p>'],
    ];
    for (const [html, want] of cases) expect(displayToStored(html, ctx), html).toBe(want);
  });

  it('encrypted notes resolve references to vault addresses, hold them until the list is known', () => {
    const list = [
      { id: 'AAAA1111', name: 'a.png', folder: '/images' },
      { id: 'BBBB2222', name: 'root.png' },
      { id: 'CCCC3333', name: 'only.png', folder: '/deep/er' },
      { id: 'DDDD4444', name: 'gone.png', folder: '/.trash' },
    ];
    const ctx = context({ isEncrypted: true, encryptedResources: list, encryptedExtension: '.qen' });
    const stored =
      '<p><img src="resources/images/a.png"><img src="resources/images/root.png"><img src="resources/x/only.png"><img src="resourcesimages/a.png"><img src="resources/gone.png"></p>';
    const result = storedToDisplay(stored, ctx);
    const base = '/vault/resource?';
    expect(result.unresolved).toBe(1);
    expect(result.html).toBe(
      `<p><img src="${base}res=AAAA1111.qen&amp;k=nb&amp;n=shard_0001%2Fn1" loading="eager"><img src="${base}res=BBBB2222.qen&amp;k=nb&amp;n=shard_0001%2Fn1" loading="eager"><img src="${base}res=CCCC3333.qen&amp;k=nb&amp;n=shard_0001%2Fn1&amp;r=resources%2Fx%2Fonly.png" loading="eager"><img src="${base}res=AAAA1111.qen&amp;k=nb&amp;n=shard_0001%2Fn1&amp;r=resources%2Fimages%2Fa.png" loading="eager"><img src="resources/gone.png" loading="eager"></p>`,
    );
    editor.commands.setContent(result.html);
    expect(displayToStored(storedHtmlOf(editor.state.doc, editor.schema), ctx)).toBe(
      '<p><img src="resources/images/a.png"><img src="resources/images/root.png"><img src="resources/x/only.png"><img src="resources/images/a.png"><img src="resources/gone.png"></p>',
    );

    const waiting = context({ isEncrypted: true, encryptedResources: null });
    const held = storedToDisplay('<p><img src="resources/images/a.png"></p>', waiting);
    expect(held.held).toBe(true);
    expect(held.html).toContain(`${HELD_SRC_ATTRIBUTE}="resources/images/a.png"`);
    expect(displayToStored(held.html, waiting)).toBe('<p><img src="resources/images/a.png" loading="eager"></p>');
  });

  it('repairs lists that start with a list', () => {
    const cases: [string, string][] = [
      ['<ul><ul><li><p>a</p></li></ul></ul>', '<ul><li><p></p><ul><li><p>a</p></li></ul></li></ul>'],
      [
        '<ul data-type="taskList"><ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>a</p></li></ul></ul>',
        '<ul data-type="taskList"><li data-checked="false" data-type="taskItem"><p></p><ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>a</p></li></ul></li></ul>',
      ],
      ['<ol><li><ol><li><p>b</p></li></ol></li></ol>', '<ol><li><p></p><ol><li><p>b</p></li></ol></li></ol>'],
      ['<ul><li></li><ul><li><p>c</p></li></ul></ul>', '<ul><li><p></p></li><ul><li><p>c</p></li></ul></ul>'],
    ];
    for (const [input, want] of cases) expect(storedToDisplay(input, context()).html, input).toBe(want);
  });

  it('cleans a body with images before showing it', () => {
    const a = localFileUrl('/v/NB/shard_0001/n1/resources/a.png');
    const cases: [string, string][] = [
      [
        '<p><b>x</b> <i>y</i><img src="resources/a.png" onerror="z()"><script>z()</script></p>',
        `<p><strong>x</strong> <em>y</em><img src="${a}" loading="eager"></p>`,
      ],
      ['<body onload="z()"><p><img src="resources/a.png"></p></body>', `<p><img src="${a}" loading="eager"></p>`],
      // Parsed as a frame set, nothing of it is kept, as the cleaned text of it is empty.
      ['<frameset><frame src="x"></frameset><p><img src="resources/a.png"></p>', ''],
    ];
    for (const [stored, want] of cases) {
      expect(storedToDisplay(stored, context()).html, stored).toBe(want);
      expect(sanitizeNoteHtml(stored).replace('src="resources/a.png"', `src="${a}" loading="eager"`), stored).toBe(want);
    }
  });

  it('picks the cover image, else the first outside the trash, for the thumbnail', () => {
    const cases: [string, string | null][] = [
      ['<p><img src="resources/a.png"><img src="resources/b.png" data-cover-image="true"></p>', 'resources/b.png'],
      ['<p><img src="resources/.trash/a.png"><img src="resources/images/c.png"></p>', 'resources/images/c.png'],
      ['<p>none</p>', null],
    ];
    for (const [html, want] of cases) expect(thumbnailReference(html), html).toBe(want);
  });

  it('reads the file path back out of a local-file address', () => {
    const cases: [string, string | null][] = [
      [localFileUrl('/v/a b/ü#1.png'), '/v/a b/ü#1.png'],
      ['asset://localhost/v/x.png?t=1', '/v/x.png'],
      ['asset://localhost/%E0%A4', null],
      ['https://localhost/v/x.png', null],
      [localFileUrl('/v/a b/ü#1.png', 'asset://localhost'), '/v/a b/ü#1.png'],
      ['/asset/v/x.png?t=1', '/v/x.png'],
      ['/asset/%E0%A4', null],
      ['/assets/v/x.png', null],
    ];
    for (const [src, want] of cases) expect(localFilePath(src), src).toBe(want);
  });

  it('names dragged images by their file, their reference, or the time', () => {
    const cases: [string, string | null, string, string][] = [
      [localFileUrl('/v/n/resources/images/pic.webp'), 'resources/images/pic.webp', 'image/webp', 'pic.webp'],
      ['/vault/resource?res=A.dat&k=nb', 'resources/images/img_abcdefgh.png', 'image/png', 'img_abcdefgh.png'],
      ['data:image/jpeg;base64,AA', null, 'image/jpeg', 'image_1700000000000.jpg'],
      ['blob:x', null, 'image/svg+xml', 'image_1700000000000.svg'],
    ];
    for (const [src, ref, mime, want] of cases) expect(dragFileName(src, ref, mime, 1_700_000_000_000), src).toBe(want);
  });

  it('names new images', () => {
    const cases: [string, RegExp][] = [
      ['image/png', /^img_[A-Za-z0-9_-]{8}\.png$/],
      ['image/svg+xml', /^img_[A-Za-z0-9_-]{8}\.svg$/],
      ['image', /^img_[A-Za-z0-9_-]{8}\.png$/],
    ];
    for (const [mime, want] of cases) expect(newImageName(mime), mime).toMatch(want);
  });
});
