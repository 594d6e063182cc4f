// @vitest-environment jsdom
// Note HTML as the exports write it in Markdown: the escapes a CommonMark reader needs to read
// the text back as it was, the blocks the converter would drop, and the marks merged.

import { describe, expect, it } from 'vitest';
import { markdownBody, noteMarkdownConverter, notebookMarkdownBody } from '../../features/markdownExport';

describe('the Markdown of a note', () => {
  it.each([
    ['intraword emphasis with stars', '<p>foo<em>bar</em>baz</p>', 'foo*bar*baz'],
    ['entity-like text', '<p>&amp;copy; and &amp;#35;</p>', '\\&copy; and \\&#35;'],
    ['a tag-like text and an autolink-like one', '<p>&lt;div&gt; &lt;http://x&gt;</p>', '\\<div> \\<http://x>'],
    [
      'backslashes, brackets and spaces in a link target',
      '<p><a href="C:\\dir\\a (1).txt" title="say &quot;hi&quot;">f</a></p>',
      '[f](<C:\\\\dir\\\\a \\(1\\).txt> "say \\"hi\\"")',
    ],
    ["a heading's trailing #", '<h2>C #</h2>', '## C \\#'],
    ['an empty heading and an empty code block', '<h3></h3><pre><code class="language-js"></code></pre>', '###\n\n```js\n```'],
    ['code holding a fence', '<pre><code>```\nx</code></pre>', '````\n```\nx\n````'],
    ['a list right after another stays apart', '<ul><li><p>a</p></li></ul><ul><li><p>b</p></li></ul>', '- a\n\n+ b'],
    ['tight items, nested', '<ol start="3"><li><p>a</p><ul><li><p>b</p></li></ul></li><li><p>c</p></li></ol>', '3. a\n   - b\n4. c'],
    ['marks split by another merged', '<p><em>foo </em><strong><em>bar</em></strong><em> baz</em></p>', '*foo **bar** baz*'],
    [
      'items whose text starts with code or a list',
      '<ul><li><p></p><pre><code>x</code></pre></li><li><p></p><ul><li><p>y</p></li></ul></li></ul>',
      '- ```\n  x\n  ```\n- - y',
    ],
    ['an empty quote', '<blockquote><p></p></blockquote>', '>'],
    ['a list read loose stays loose', '<ul data-tight="false"><li><p>a</p></li><li><p>b</p><p>c</p></li></ul>', '- a\n\n- b\n\n  c'],
    [
      'a list read tight keeps its blocks together, code and its empty line as they are',
      '<ul data-tight="true"><li><p>a</p><blockquote><p>q</p></blockquote><pre><code>x\n\n&gt; y</code></pre></li><li><p>d</p></li></ul>',
      '- a\n  > q\n  ```\n  x\n\n  > y\n  ```\n- d',
    ],
    ['a "!" before a link', '<p>wow!<a href="/u">x</a></p>', 'wow\\![x](/u)'],
  ])('%s', (_, html, markdown) => {
    expect(markdownBody(noteMarkdownConverter(false), html)).toBe(markdown);
  });

  it.each([
    [
      'task items from the stored form and from the editor',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>a</p></li><li data-checked="false" data-type="taskItem"><label><input type="checkbox"><span></span></label><div><p>b</p></div></li></ul>',
      '- [x] a\n- [ ] b',
    ],
    [
      'a table aligned by style',
      '<table><tbody><tr><th style="text-align: right"><p>n</p></th><th><p>v</p></th></tr><tr><td>1</td><td>x</td></tr></tbody></table>',
      '| n | v |\n| --: | --- |\n| 1 | x |',
    ],
    ['struck text', '<p><s>old</s> new ~ tilde</p>', '~~old~~ new \\~ tilde'],
  ])('notebook export: %s', (_, html, markdown) => {
    expect(notebookMarkdownBody(html)).toBe(markdown);
  });
});
