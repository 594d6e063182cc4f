// @vitest-environment jsdom
// The note editor on the real TipTap schema in a DOM: typed input rules, stored-form reports,
// the 2 s autosave on a manual clock, keys, hashtag tags, note links and pasted images.

import { afterEach, describe, expect, it } from 'vitest';
import { NoteEditor, type EditorNote, type NoteEditorPorts } from '../../editor/noteEditor';
import { undoDepth } from '@tiptap/pm/history';
import { searchState } from '../../editor/search';
import { localFileUrl } from '../../storage/storedHtml';
import { manualClock, type ManualClock } from '../manualClock';
import { pressKey, stubLayout, typeText } from '../editorTyping';
import { quietEditorPorts } from '../editorPortsStub';

interface Recorded {
  changes: string[];
  saves: (string | undefined)[];
  tags: string[][];
  errors: string[];
  links: [string, string][];
  stored: number;
  confirmed: string[];
}

stubLayout();

let open: NoteEditor[] = [];
afterEach(() => {
  for (const e of open) e.editor.destroy();
  open = [];
});

function setup(content: string, over: Partial<EditorNote> = {}, ports: Partial<NoteEditorPorts> = {}) {
  const clock: ManualClock = manualClock();
  const rec: Recorded = { changes: [], saves: [], tags: [], errors: [], links: [], stored: 0, confirmed: [] };
  const element = document.createElement('div');
  document.body.append(element);
  const note: EditorNote = {
    id: 'n1',
    notebookId: 'nb',
    title: 't',
    content,
    tags: [],
    path: '/v/NB/shard_0001/n1',
    isEncrypted: false,
    ...over,
  };
  const ed = new NoteEditor({
    element,
    clock,
    persistentId: () => 'PID',
    linkTargets: () => [
      { id: 'a1', title: 'Alpha' },
      { id: 'b2', title: 'Beta', preview: '' },
      { id: 'c3', title: '', preview: 'first line\nsecond' },
    ],
    tagCounts: () =>
      new Map([
        ['idea', 3],
        ['ideas', 1],
        ['Idea2', 5],
        ['IDEA', 2],
        ['other', 9],
        ['bad tag', 7],
      ]),
    ports: {
      ...quietEditorPorts(),
      onTagConfirm: (id, tag) => rec.confirmed.push(`${id}:${tag}`),
      onContentChange: (html) => rec.changes.push(html),
      onSave: (trigger) => rec.saves.push(trigger),
      onTagsChange: (tags) => rec.tags.push(tags),
      onError: (key) => rec.errors.push(key),
      onNoteLinkClick: (id, pid) => rec.links.push([id, pid]),
      storeImage: async (_note, _bytes, mime) => {
        rec.stored++;
        const reference = `resources/images/img_stored0${rec.stored}.${mime.split('/')[1]}`;
        return { displayUrl: localFileUrl(`${note.path}/${reference}`), reference };
      },
      ...ports,
    },
  });
  open.push(ed);
  ed.showNote(note);
  ed.setEditable(true);
  return { ed, clock, rec, view: ed.editor.view };
}

const type = typeText;
const key = pressKey;
/** The stored form the window holds once the editor hands its typed changes over. */
const reported = (ed: NoteEditor, rec: Recorded) => (ed.commitInput(), rec.changes.at(-1));

describe('note editor', () => {
  it('turns typed Markdown into blocks and marks and reports the stored form', () => {
    const { ed, rec } = setup('<p></p>');
    ed.editor.commands.focus('end');
    type(ed, '# Title');
    key(ed, 'Enter');
    type(ed, '[ ] task');
    key(ed, 'Enter');
    key(ed, 'Enter');
    type(ed, '**bold** and ==mark== ');
    expect(reported(ed, rec)).toBe(
      '<h1>Title</h1><ul data-type="taskList"><li data-checked="false" data-type="taskItem"><label><input type="checkbox"><span></span></label><div><p>task</p></div></li></ul><p><strong>bold</strong> and <mark>mark</mark> </p><p></p>',
    );
  });

  it('takes key presses into the document itself: input rules fire, a selection is replaced, shortcuts and composing pass', () => {
    const { ed, rec, view } = setup('<p></p>');
    ed.editor.commands.focus('end');
    const press = (key: string, init: KeyboardEventInit = {}) => {
      const event = new KeyboardEvent('keypress', { key, charCode: key.charCodeAt(0), bubbles: true, cancelable: true, ...init });
      view.dom.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const pressAll = (text: string) => [...text].map((c) => press(c));
    expect(pressAll('# Title').every(Boolean)).toBe(true);
    key(ed, 'Enter');
    pressAll('**bold** and more');
    expect(reported(ed, rec)).toBe('<h1>Title</h1><p><strong>bold</strong> and more</p><p></p>');
    // A selection is typed over; a key with a shortcut modifier or while composing is left alone.
    const end = view.state.doc.child(0).nodeSize + 1 + view.state.doc.child(1).content.size;
    ed.editor.commands.setTextSelection({ from: end - 4, to: end });
    expect(press('x')).toBe(true);
    expect(press('y', { ctrlKey: true })).toBe(false);
    expect(press('z', { isComposing: true })).toBe(false);
    expect(reported(ed, rec)).toBe('<h1>Title</h1><p><strong>bold</strong> and x</p><p></p>');
  });

  it('saves 2 s after the last change, and at once when it goes away', async () => {
    const { ed, clock, rec } = setup('<p>x</p>');
    ed.editor.commands.focus('end');
    type(ed, 'a');
    await clock.advance(1_500);
    type(ed, 'b');
    await clock.advance(1_999);
    expect(rec.saves).toEqual([]);
    await clock.advance(1);
    expect(rec.saves).toEqual(['autosave']);
    type(ed, 'c');
    ed.destroy();
    open = open.filter((e) => e !== ed);
    expect(rec.saves).toEqual(['autosave', undefined]);
  });

  it('marks a key press as a change and prints the body to its stored form once per save', async () => {
    const { ed, clock, rec } = setup(
      `${'<p>a paragraph of a long note</p>'.repeat(200)}`,
      {},
      { onSave: (trigger) => void (rec.saves.push(trigger), rec.changes.push(`saved:${rec.changes.length}`)) },
    );
    ed.editor.commands.focus('end');
    for (const ch of 'typed quickly') type(ed, ch);
    // Thirteen keys: nothing printed, nothing reported yet.
    expect(ed.commits).toBe(0);
    expect(rec.changes).toEqual([]);
    expect(ed.hasUncommittedInput()).toBe(true);
    await clock.advance(2_000);
    // The timed save: one print, reported before the save asks for the body.
    expect(ed.commits).toBe(1);
    expect(rec.changes).toHaveLength(2);
    expect(rec.changes[0]).toMatch(/typed quickly<\/p>$/);
    expect(rec.changes[1]).toBe('saved:1');
    // Asking again with nothing typed prints nothing.
    ed.commitInput();
    expect(ed.commits).toBe(1);
    // Keys then an immediate save (a flush before a lock, a switch or the exit): one print.
    type(ed, '!');
    type(ed, '?');
    ed.flushAutosave();
    expect(ed.commits).toBe(2);
    expect(rec.changes.at(-2)).toMatch(/quickly!\?<\/p>$/);
    expect(rec.saves).toEqual(['autosave', undefined]);
    // Keys typed and then another note shown: they are handed over for the note they went into.
    type(ed, '#');
    ed.showNote({
      id: 'n2',
      notebookId: 'nb',
      title: '',
      content: '<p>second</p>',
      tags: [],
      path: '/v/NB/shard_0001/n2',
      isEncrypted: false,
    });
    expect(ed.commits).toBe(3);
    expect(rec.changes.at(-2)).toMatch(/quickly!\?#<\/p>$/);
  });

  it('loading a body reports nothing and is not undoable', () => {
    const { ed, rec } = setup('<p>first</p>');
    ed.showNote({
      id: 'n2',
      notebookId: 'nb',
      title: '',
      content: '<p>second</p>',
      tags: [],
      path: '/v/NB/shard_0001/n2',
      isEncrypted: false,
    });
    expect(ed.editor.can().undo()).toBe(false);
    expect(rec.changes).toEqual([]);
    expect(ed.storedHtml()).toBe('<p>second</p>');
  });

  it('keeps indentation, the document end and Backspace rules', () => {
    const { ed } = setup('<p>x</p>');
    ed.editor.commands.focus('end');
    for (let i = 0; i < 9; i++) key(ed, 'Tab');
    expect(ed.storedHtml()).toBe('<p data-indent="8" style="margin-left: 16em">x</p>');
    key(ed, 'Tab', { shiftKey: true });
    ed.editor.commands.setTextSelection(1);
    key(ed, 'Backspace');
    expect(ed.storedHtml()).toBe('<p data-indent="6" style="margin-left: 12em">x</p>');
    ed.editor.commands.focus('end');
    key(ed, 'ArrowDown');
    expect(ed.storedHtml()).toBe('<p data-indent="6" style="margin-left: 12em">x</p><p></p>');
    key(ed, 'ArrowDown');
    expect(ed.storedHtml()).toBe('<p data-indent="6" style="margin-left: 12em">x</p><p></p>');
    key(ed, 'b', { ctrlKey: true, shiftKey: true });
    expect(ed.storedHtml()).toBe('<p data-indent="6" style="margin-left: 12em">x</p><p></p>');
  });

  it('drops a tag whose hashtag left the text, and does not add one typed again', () => {
    const { ed, rec } = setup('<p>#idea x</p>', { tags: ['idea', 'other'] });
    ed.editor.commands.setTextSelection({ from: 1, to: 6 });
    ed.editor.commands.deleteSelection();
    ed.commitInput();
    expect(rec.tags).toEqual([['other']]);
    ed.editor.commands.setTextSelection(1);
    type(ed, '#idea');
    ed.commitInput();
    expect(rec.tags).toEqual([['other']]);
  });

  it('links a note chosen from the [[ list', () => {
    const { ed, rec } = setup('<p></p>');
    ed.editor.commands.focus('end');
    type(ed, 'see [[');
    expect(ed.noteLinkSuggestion()?.entries.map((e) => e.id)).toEqual(['a1', 'b2', 'c3']);
    type(ed, 'be');
    expect(ed.noteLinkSuggestion()?.entries.map((e) => e.id)).toEqual(['b2']);
    key(ed, 'Enter');
    expect(ed.noteLinkSuggestion()).toBeNull();
    expect(reported(ed, rec)).toBe(
      '<p>see <a target="_blank" rel="noopener noreferrer nofollow" class="text-vault-accent underline cursor-pointer" href="quillmar://note/PID/b2">Beta</a> </p>',
    );
  });

  it("removes pasted web images and stores pasted data images as the note's own", async () => {
    const { ed, rec, view } = setup('<p>x</p>');
    ed.editor.commands.focus('end');
    view.pasteHTML('<p>web <img src="https://example.test/a.png"> pic</p>');
    await new Promise((r) => setTimeout(r, 0));
    expect(ed.storedHtml()).toBe('<p>xweb  pic</p>');
    expect(rec.errors).toEqual(['editor.external_image_removed']);
    view.pasteHTML('<p><img src="data:image/png;base64,iVBORw0KGgo="></p>');
    await new Promise((r) => setTimeout(r, 0));
    expect(rec.stored).toBe(1);
    expect(ed.storedHtml()).toContain('<img src="resources/images/img_stored01.png">');
    expect(reported(ed, rec)).toContain('<img src="resources/images/img_stored01.png">');
  });

  it('searches within text runs, steps with wrapping, and replaces one or all', () => {
    const { ed, rec } = setup('<p>Aaa <strong>aa</strong>a x</p>');
    // Each match as its text, the current one in brackets.
    const shown = () => {
      const s = searchState(ed.editor.state)!;
      return s.matches.map((m, i) => (i === s.current ? `[${m.from}-${m.to}]` : `${m.from}-${m.to}`));
    };
    expect(ed.search('AA')).toBe(3);
    expect(shown()).toEqual(['[1-3]', '2-4', '5-7']);
    expect(ed.editor.view.dom.querySelectorAll('.search-highlight-current').length).toBeGreaterThan(0);
    ed.searchStep(true);
    expect(ed.searchMatches()).toEqual({ count: 3, current: 2 });
    ed.searchStep();
    expect(ed.searchMatches().current).toBe(0);
    ed.replaceCurrent('b');
    expect(ed.storedHtml()).toBe('<p>ba <strong>aa</strong>a x</p>');
    ed.replaceAll('c');
    expect(ed.storedHtml()).toBe('<p>ba <strong>c</strong>a x</p>');
    expect(reported(ed, rec)).toBe('<p>ba <strong>c</strong>a x</p>');
    // The bar's query holds while it is open; closing it brings the global query back.
    ed.setGlobalQuery('x');
    expect(shown()).toEqual([]);
    ed.closeSearch();
    expect(shown()).toEqual(['[7-8]']);
    expect(ed.search('zz')).toBe(0);
  });

  it('edits the HTML source and applies the sanitised draft as a user change; a draft left behind is dropped', () => {
    const ops: string[] = [];
    const { ed, rec } = setup('<p>#old</p>', { tags: ['old'] }, { onOpLog: (op, detail) => ops.push(`${op} ${detail}`) });
    ed.toggleHtmlSource();
    expect([ed.sourceMode(), ed.sourceDraft(), ed.editor.isEditable]).toEqual(['source', '<p>#old</p>', false]);
    ed.setSourceDraft('<pre><code>a  b</code></pre><p onclick="x()">new<script>bad()</script></p>');
    ed.toggleHtmlSource();
    expect(ed.sourceMode()).toBe('edit');
    expect(rec.changes.at(-1)).toBe('<pre><code>a  b</code></pre><p>new</p>');
    expect(rec.tags).toEqual([[]]);
    ed.toggleHtmlView();
    expect([ed.sourceMode(), ed.editor.isEditable]).toEqual(['read', false]);
    ed.toggleHtmlView();
    ed.toggleHtmlSource();
    ed.setSourceDraft('<p>unsaved</p>');
    ed.showNote({
      id: 'n2',
      notebookId: 'nb',
      title: '',
      content: '<p>two</p>',
      tags: [],
      path: '/v/NB/shard_0001/n2',
      isEncrypted: false,
    });
    expect([ed.sourceMode(), ed.storedHtml()]).toEqual(['edit', '<p>two</p>']);
    expect(ops).toEqual(['source-draft-dropped count=1']);
  });

  it('offers existing tags 350 ms after typing a hashtag and confirms the chosen one', async () => {
    const { ed, clock, rec } = setup('<p>x</p>');
    ed.editor.commands.focus('end');
    type(ed, ' #ide');
    await clock.advance(349);
    expect(ed.tagSuggestions()).toBeNull();
    await clock.advance(1);
    expect(ed.tagSuggestions()?.entries).toEqual([
      { tag: 'Idea2', create: false },
      { tag: 'idea', create: false },
      { tag: 'IDEA', create: false },
      { tag: 'ideas', create: false },
      { tag: 'ide', create: true },
    ]);
    key(ed, 'ArrowDown');
    key(ed, 'Enter');
    expect(ed.tagSuggestions()).toBeNull();
    expect(rec.confirmed).toEqual(['n1:idea']);
    expect(ed.storedHtml()).toBe('<p>x #idea </p>');
    expect(ed.editor.view.dom.querySelector('.hashtag')?.textContent).toBe('#idea');
    // A confirmed name is no longer offered.
    type(ed, '#idea');
    await clock.advance(350);
    expect(ed.tagSuggestions()).toBeNull();
  });

  it('the tag adder puts the hashtag apart from a word before the caret, and adds no second space', () => {
    for (const [body, caret, stored] of [
      ['<p>umbrella.</p>', 'end', '<p>umbrella. #trip </p>'],
      ['<p>a </p>', 'end', '<p>a #trip </p>'],
      ['<p>word</p>', 'start', '<p>#trip word</p>'],
    ] as const) {
      const { ed, rec } = setup(body);
      ed.editor.commands.focus(caret);
      ed.addTagAtCaret('trip');
      expect(ed.storedHtml(), body).toBe(stored);
      expect(ed.editor.view.dom.querySelector('.hashtag')?.textContent).toBe('#trip');
      expect(rec.confirmed).toEqual(['n1:trip']);
    }
  });

  it('reports every click on a link between notes, also two quick ones in one place', () => {
    const { ed, rec } = setup('<p>see <a href="quillmar://note/PID/a1">Alpha</a> and <a href="https://example.org">web</a></p>');
    const [note, web] = [...ed.editor.view.dom.querySelectorAll('a')];
    for (let i = 0; i < 2; i++) note!.dispatchEvent(new MouseEvent('click', { bubbles: true, button: 0 }));
    web!.dispatchEvent(new MouseEvent('click', { bubbles: true, button: 0 }));
    expect(rec.links).toEqual([
      ['a1', 'PID'],
      ['a1', 'PID'],
    ]);
  });

  it('drops the tag list, shown or still waiting to open, when another note is shown', async () => {
    const { ed, clock } = setup('<p>x</p>');
    ed.editor.commands.focus('end');
    type(ed, ' #trav');
    await clock.advance(350);
    expect(ed.tagSuggestions()?.entries.at(-1)).toEqual({ tag: 'trav', create: true });
    ed.showNote({
      id: 'n2',
      notebookId: 'nb',
      title: 'other',
      content: '<p>y</p>',
      tags: [],
      path: '/v/NB/shard_0001/n2',
      isEncrypted: false,
    });
    expect(ed.tagSuggestions()).toBeNull();
    // Typed in the second note, then a third shown before the pause ends: nothing opens.
    ed.editor.commands.focus('end');
    type(ed, ' #idea');
    ed.showNote({
      id: 'n3',
      notebookId: 'nb',
      title: 'third',
      content: '<p>z</p>',
      tags: [],
      path: '/v/NB/shard_0001/n3',
      isEncrypted: false,
    });
    await clock.advance(350);
    expect(ed.tagSuggestions()).toBeNull();
    expect(clock.pending()).toBe(0);
  });

  it('inserts an open section and its arrow closes it without an undo step', () => {
    const { ed, rec } = setup('<p></p>');
    ed.editor.commands.focus('start');
    ed.insertAccordion();
    const open =
      '<div class="kq-accordion is-open"><div class="kq-accordion-header"><p>セクション</p></div><div class="kq-accordion-body"><p></p></div></div>';
    expect(ed.storedHtml()).toBe(`${open}<p></p>`);
    const depth = undoDepth(ed.editor.state);
    (ed.editor.view.dom.querySelector('.kq-accordion-arrow') as HTMLButtonElement).click();
    expect(reported(ed, rec)).toBe(`${open.replace('kq-accordion is-open', 'kq-accordion')}<p></p>`);
    expect(undoDepth(ed.editor.state)).toBe(depth);
  });

  it('folds a heading up to the next one of its level, follows edits, and forgets folds on another note', () => {
    const { ed } = setup('<h2>A</h2><p>a1</p><h3>B</h3><p>b1</p><h2>C</h2><p>c1</p>');
    const hidden = () => Array.from(ed.editor.view.dom.querySelectorAll('.kq-folded')).map((e) => e.textContent);
    ed.toggleFold(0);
    expect(hidden()).toEqual(['a1', 'B', 'b1']);
    expect(ed.storedHtml()).toBe('<h2>A</h2><p>a1</p><h3>B</h3><p>b1</p><h2>C</h2><p>c1</p>');
    ed.editor.commands.insertContentAt(0, '<p>before</p>');
    expect(hidden()).toEqual(['a1', 'B', 'b1']);
    ed.showNote({
      id: 'n2',
      notebookId: 'nb',
      title: '',
      content: '<h2>A</h2><p>a1</p>',
      tags: [],
      path: '/v/NB/shard_0001/n2',
      isEncrypted: false,
    });
    expect(hidden()).toEqual([]);
  });

  it('table editing is on only inside a table and its commands change the stored rows', () => {
    const { ed } = setup('<table><tr><td>a</td><td>b</td></tr></table><p>after</p>');
    ed.setTableEditing(true);
    expect(ed.isTableEditing()).toBe(false);
    ed.editor.commands.setTextSelection(4);
    ed.setTableEditing(true);
    expect(ed.isTableEditing()).toBe(true);
    ed.tableCommand('addRowAfter');
    ed.tableCommand('addColumnAfter');
    expect(ed.storedHtml().match(/<tr>/g)).toHaveLength(2);
    expect(ed.storedHtml().match(/<td /g)).toHaveLength(6);
    ed.editor.commands.focus('end');
    expect(ed.isTableEditing()).toBe(false);
  });

  it('sets one cover image, saves at once, and names the image for the clipboard', () => {
    const covers: (string | null)[] = [];
    const { ed, rec } = setup(
      '<p><img src="resources/images/a.png" data-cover-image="true"><img src="resources/images/b.png"></p>',
      {},
      { onCoverImageSet: (r) => covers.push(r) },
    );
    let second = -1;
    ed.editor.state.doc.descendants((node, pos) => {
      if (node.type.name === 'image' && String(node.attrs.src).endsWith('b.png')) second = pos;
    });
    ed.setCoverImage(second);
    expect(reported(ed, rec)).toBe('<p><img src="resources/images/a.png"><img src="resources/images/b.png" data-cover-image="true"></p>');
    expect(covers).toEqual(['resources/images/b.png']);
    expect(rec.saves).toEqual([undefined]);
    const shown = String(ed.editor.state.doc.nodeAt(second)!.attrs.src);
    expect(ed.imageReferenceText(shown)).toBe('quillmar-imgref:v1:n1:resources/images/b.png');
  });

  it('takes an image up whole once a press on it has moved 5 px, not before', () => {
    const cases = [
      { dx: 3, dy: 0, whole: false },
      { dx: 3, dy: 4, whole: true },
      { dx: 0, dy: 5, whole: true },
    ];
    for (const c of cases) {
      const { ed } = setup('<p>x<img src="resources/images/a.png"></p>');
      const img = ed.editor.view.dom.querySelector('.kq-image-wrapper img')!;
      // Not bubbling: the editor's own press handling needs a layout this DOM lacks.
      img.dispatchEvent(new MouseEvent('mousedown', { button: 0, clientX: 10, clientY: 10 }));
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 10 + c.dx, clientY: 10 + c.dy }));
      const sel = ed.editor.state.selection;
      expect('node' in sel && sel.from === 2, `${c.dx},${c.dy}`).toBe(c.whole);
      window.dispatchEvent(new MouseEvent('mouseup', {}));
    }
  });

  it('holds encrypted images until the resource list arrives, or 3 s, and never loses their source', async () => {
    const stored = '<p><img src="resources/images/a.png"><img src="resources/images/gone.png"></p>';
    const { ed, clock } = setup(stored, { isEncrypted: true, encryptedResources: null });
    const sources = () =>
      Array.from(ed.editor.view.dom.querySelectorAll('img:not(.ProseMirror-separator)')).map((i) => i.getAttribute('src')!.slice(0, 20));
    expect(sources()).toEqual(['data:image/svg+xml,%', 'data:image/svg+xml,%']);
    expect(ed.storedHtml()).toBe(stored);
    ed.setEncryptedResources([{ id: 'AAAA1111', name: 'a.png', folder: '/images' }]);
    expect(sources()).toEqual(['/vault/resource?res=', 'resources/images/gon']);
    expect(ed.storedHtml()).toBe(stored);

    const late = setup(stored, { isEncrypted: true, encryptedResources: null });
    const lateSources = () =>
      Array.from(late.ed.editor.view.dom.querySelectorAll('img:not(.ProseMirror-separator)')).map((i) =>
        i.getAttribute('src')!.slice(0, 20),
      );
    await late.clock.advance(2_999);
    expect(lateSources()).toEqual(['data:image/svg+xml,%', 'data:image/svg+xml,%']);
    await late.clock.advance(1);
    expect(lateSources()).toEqual(['resources/images/a.p', 'resources/images/gon']);
    expect(late.ed.storedHtml()).toBe(stored);
    expect(clock.pending()).toBe(0);
  });

  it('retries a failing vault image after 2, 5, 10, 30 and 60 s and on database changes, only while unlocked', async () => {
    const clock = manualClock();
    const changed = new Set<(id: string) => void>();
    let unlocked = false;
    const element = document.createElement('div');
    document.body.append(element);
    const ed = new NoteEditor({
      element,
      clock,
      ports: { ...quietEditorPorts(), isUnlocked: () => unlocked, onNotebookChanged: (l) => (changed.add(l), () => changed.delete(l)) },
    });
    open.push(ed);
    const list = [{ id: 'AAAA1111', name: 'a.png', folder: '/images' }];
    ed.showNote({
      id: 'n1',
      notebookId: 'nb',
      title: '',
      content: '<p><img src="resources/images/a.png"></p>',
      tags: [],
      path: '/v/NB/shard_0001/n1',
      isEncrypted: true,
      encryptedResources: list,
    });
    const img = element.querySelector('.kq-image-wrapper img') as HTMLImageElement;
    const tries = () => (img.src.match(/_retry=([^&]*)/) ?? [])[1] ?? 'none';
    img.dispatchEvent(new Event('error'));
    await clock.advance(2_000);
    expect(tries()).toBe('none');
    unlocked = true;
    await clock.advance(5_000);
    expect(tries()).toBe('2-0');
    img.dispatchEvent(new Event('error'));
    for (const l of changed) l('other');
    expect(tries()).toBe('2-0');
    for (let i = 0; i < 5; i++) for (const l of changed) l('nb');
    expect(tries()).toBe('2-3');
    await clock.advance(9_999);
    expect(tries()).toBe('2-3');
    await clock.advance(1);
    expect(tries()).toBe('3-3');
    img.dispatchEvent(new Event('load'));
    img.dispatchEvent(new Event('error'));
    expect(clock.pending()).toBe(0);
    expect(ed.storedHtml()).toBe('<p><img src="resources/images/a.png"></p>');
  });

  it('keeps the marks in force when composing right after an image', () => {
    const { ed, view } = setup('<p><strong><img src="resources/images/a.png">bold</strong></p>');
    ed.editor.commands.setTextSelection(2);
    expect(view.state.storedMarks).toBeNull();
    view.dom.dispatchEvent(new Event('compositionstart', { bubbles: true }));
    expect(view.state.storedMarks?.map((m) => m.type.name)).toEqual(['bold']);
  });

  it('a pasted image copied from this note goes in again by reference; otherwise it is stored anew', async () => {
    const existing = new Set(['/v/NB/shard_0001/n1/resources/images/here.png']);
    const { ed, rec, view } = setup('<p>x</p>', {}, { fileExists: async (p) => existing.has(p) });
    const paste = (text: string) => {
      // Clipboard files as the editor reads them (jsdom's File cannot hand out its bytes).
      const file = { type: 'image/png', arrayBuffer: async () => new Uint8Array([1, 2]).buffer };
      const data = { files: [file], getData: (t: string) => (t === 'text/plain' ? text : '') };
      view.someProp('handlePaste', (f) => f(view, { clipboardData: data } as unknown as ClipboardEvent, view.state.doc.slice(0, 0)));
      return new Promise((r) => setTimeout(r, 10));
    };
    ed.editor.commands.focus('end');
    const cases: [string, number, string][] = [
      ['quillmar-imgref:v1:n1:resources/images/here.png', 0, 'resources/images/here.png'],
      ['quillmar-imgref:v1:n1:resources/images/gone.png', 1, 'resources/images/img_stored01.png'],
      ['quillmar-imgref:v1:other:resources/images/here.png', 2, 'resources/images/img_stored02.png'],
      ['', 3, 'resources/images/img_stored03.png'],
    ];
    for (const [text, stored, src] of cases) {
      await paste(text);
      expect(rec.stored, text).toBe(stored);
      expect(ed.storedHtml(), text).toContain(`<img src="${src}">`);
    }
  });

  it("leaves the window's own keys to the window and keeps its search key to itself", () => {
    const searches: boolean[] = [];
    const { ed, rec, view } = setup('<p>x</p>', {}, { openSearch: (withReplace) => searches.push(withReplace) });
    let reachedWindow = 0;
    const onWindow = () => reachedWindow++;
    window.addEventListener('keydown', onWindow);
    try {
      ed.editor.commands.focus('end');
      for (const [keyName, ctrl] of [
        ['s', true],
        ['f', true],
        ['h', true],
        ['F5', false],
      ] as const) {
        view.dom.dispatchEvent(new KeyboardEvent('keydown', { key: keyName, ctrlKey: ctrl, bubbles: true, cancelable: true }));
      }
    } finally {
      window.removeEventListener('keydown', onWindow);
    }
    expect(searches).toEqual([false, true]);
    expect(reachedWindow).toBe(2);
    expect(rec.saves).toEqual([]);
  });
});
