// @vitest-environment jsdom
// The marks drawn over a long note (confirmed hashtags, heading fold toggles) and its stored
// form are kept up to date edit by edit rather than made anew: after each kind of edit they
// must be exactly what a fresh editor makes of the same body. And addresses in pasted text
// become links as the framework's paste rule made them.

import { afterEach, describe, expect, it } from 'vitest';
import { TextSelection } from '@tiptap/pm/state';
import { NoteEditor, type EditorNote } from '../../editor/noteEditor';
import { stubLayout } from '../editorTyping';
import { quietEditorPorts } from '../editorPortsStub';

stubLayout();

let open: NoteEditor[] = [];
afterEach(() => {
  for (const e of open) e.destroy();
  open = [];
});

const note = (content: string): EditorNote => ({
  id: 'n1',
  notebookId: 'nb',
  title: '',
  content,
  tags: ['idea', 'plan'],
  path: '/v/NB/shard_0001/n1',
  isEncrypted: false,
});

function editor(content: string): NoteEditor {
  const element = document.createElement('div');
  document.body.append(element);
  const ed = new NoteEditor({ element, ports: quietEditorPorts() });
  ed.showNote(note(content));
  open.push(ed);
  return ed;
}

// What the marks look like on screen: each hashtag with its tag, each toggle with its heading.
function marks(ed: NoteEditor): { hashtags: string[]; toggles: string[] } {
  const dom = ed.editor.view.dom;
  return {
    hashtags: Array.from(dom.querySelectorAll('.hashtag')).map((e) => `${e.getAttribute('data-tag')}:${e.textContent}`),
    toggles: Array.from(dom.querySelectorAll('.kq-fold-toggle')).map((e) => e.parentElement?.textContent ?? ''),
  };
}

function longBody(): string {
  const parts: string[] = [];
  for (let i = 0; i < 120; i++) {
    if (i % 20 === 0) parts.push(`<h2>Part ${i} #idea</h2>`);
    parts.push(`<p>line ${i} lorem ${i % 3 === 0 ? '#idea ' : ''}ipsum ${i % 7 === 0 ? '#plan ' : ''}#other dolor</p>`);
  }
  return parts.join('');
}

// The position of the first occurrence of `text` in the document's text.
function posOf(ed: NoteEditor, text: string, nth = 0): number {
  let found = -1;
  let seen = 0;
  ed.editor.state.doc.descendants((node, pos) => {
    if (found >= 0 || !node.isText) return found < 0;
    let i = node.text!.indexOf(text);
    while (i >= 0 && seen < nth) {
      seen++;
      i = node.text!.indexOf(text, i + 1);
    }
    if (i >= 0) found = pos + i;
    return false;
  });
  if (found < 0) throw new Error(`no ${text}`);
  return found;
}

describe('marks of a long note after edits', () => {
  const edits: [string, (ed: NoteEditor) => void][] = [
    ['typing inside a hashtag', (ed) => ed.editor.view.dispatch(ed.editor.state.tr.insertText('x', posOf(ed, '#idea', 4) + 3))],
    ['typing a new hashtag', (ed) => ed.editor.view.dispatch(ed.editor.state.tr.insertText(' #plan', posOf(ed, 'line 51') + 7))],
    ['splitting a paragraph inside a hashtag', (ed) => ed.editor.view.dispatch(ed.editor.state.tr.split(posOf(ed, '#plan', 3) + 2))],
    ['deleting across blocks', (ed) => ed.editor.view.dispatch(ed.editor.state.tr.delete(posOf(ed, 'ipsum', 30), posOf(ed, 'line 35')))],
    [
      'joining two paragraphs',
      (ed) => ed.editor.view.dispatch(ed.editor.state.tr.join(ed.editor.state.doc.resolve(posOf(ed, 'line 66')).before())),
    ],
    [
      'turning a paragraph into a code block',
      (ed) => {
        ed.editor.commands.setTextSelection(posOf(ed, 'line 71'));
        ed.editor.commands.setCodeBlock();
      },
    ],
    [
      'turning a heading into a paragraph',
      (ed) => {
        ed.editor.commands.setTextSelection(posOf(ed, 'Part 80'));
        ed.editor.commands.setParagraph();
      },
    ],
    [
      'turning a paragraph into a heading',
      (ed) => {
        ed.editor.commands.setTextSelection(posOf(ed, 'line 90'));
        ed.editor.commands.setHeading({ level: 3 });
      },
    ],
    [
      'marking a hashtag as code',
      (ed) => {
        const at = posOf(ed, '#idea', 30);
        ed.editor.view.dispatch(ed.editor.state.tr.addMark(at, at + 5, ed.editor.schema.marks.code.create()));
      },
    ],
    ['undoing the last edit', (ed) => ed.editor.commands.undo()],
    [
      'replacing every match at once',
      (ed) => {
        ed.search('dolor');
        ed.replaceAll('#plan');
      },
    ],
    [
      'pasting lines with hashtags',
      (ed) => {
        ed.editor.view.dispatch(ed.editor.state.tr.setSelection(TextSelection.create(ed.editor.state.doc, posOf(ed, 'line 110'))));
        ed.editor.view.pasteText('#idea one\ntwo #plan\n## three');
      },
    ],
    ['inserting blocks before the first heading', (ed) => ed.editor.commands.insertContentAt(0, '<h1>Top #idea</h1><p>first</p>')],
  ];

  it('are what a fresh editor draws for the same body after each kind of edit', () => {
    const ed = editor(longBody());
    expect(marks(ed).hashtags.length).toBeGreaterThan(50);
    for (const [name, edit] of edits) {
      edit(ed);
      const fresh = editor(ed.storedHtml());
      expect(marks(ed), name).toEqual(marks(fresh));
      // The stored form, written block by block, reads back as the very document edited.
      expect(fresh.editor.state.doc.toJSON(), name).toEqual(ed.editor.state.doc.toJSON());
    }
  });

  it('a pressed toggle folds the heading it stands on after edits moved it', () => {
    const ed = editor(longBody());
    ed.editor.commands.insertContentAt(0, '<p>new first</p><h3>New #plan</h3><p>under it</p>');
    ed.editor.view.dispatch(ed.editor.state.tr.insertText('more ', posOf(ed, 'line 30 ') + 8));
    const toggle = Array.from(ed.editor.view.dom.querySelectorAll('.kq-fold-toggle'))[2];
    expect(toggle.parentElement?.textContent).toContain('Part 20');
    toggle.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    const hidden = Array.from(ed.editor.view.dom.querySelectorAll('.kq-folded')).map((e) => e.textContent);
    expect(hidden[0]).toContain('line 20 ');
    expect(hidden).toContain('line 30 more lorem #idea ipsum #other dolor');
    expect(hidden[hidden.length - 1]).toContain('line 39 ');
  });
});

describe('addresses in pasted text', () => {
  const links = (ed: NoteEditor) =>
    Array.from(ed.editor.view.dom.querySelectorAll('a')).map((a) => `${a.textContent}>${a.getAttribute('href')}`);

  it('become links, outside code, with the targets the framework gave them', () => {
    const ed = editor('<p>start</p><pre><code>code</code></pre><p>x <code>inline</code> y</p>');
    ed.editor.commands.setTextSelection(posOf(ed, 'start') + 5);
    ed.editor.view.pasteText(' see https://example.com/a?b=1 and example.org.\n(mailto:me@example.com) localhost\nnot.a.link. ok');
    expect(links(ed)).toEqual([
      'https://example.com/a?b=1>https://example.com/a?b=1',
      'example.org>http://example.org',
      'mailto:me@example.com>mailto:me@example.com',
      'not.a.link>http://not.a.link',
    ]);
    ed.editor.commands.setTextSelection(posOf(ed, 'code') + 2);
    ed.editor.view.pasteText('https://in.code.example');
    ed.editor.commands.setTextSelection(posOf(ed, 'inline') + 3);
    ed.editor.view.pasteText('https://in.mark.example');
    expect(links(ed)).toHaveLength(4);
  });

  it('copied within the editor keep the links they had', () => {
    const ed = editor('<p>start</p>');
    ed.editor.commands.setTextSelection(6);
    ed.editor.view.pasteHTML('<p data-pm-slice="1 1 []"><a href="https://kept.example">text</a> https://plain.example</p>');
    expect(links(ed)).toEqual(['text>https://kept.example']);
  });
});
