// The editor benchmarks' steps, run in a page: the note editor's whole load, a switch and a
// paste, the framework's bare setContent of the same content, and a bare editor to type
// into. The editor test page installs them; for the desktop window the benchmarks build this
// file on its own and run it in the main window's page, so that both engines time the same code.

import { Editor } from '@tiptap/core';
import { NoteEditor, type EditorNote } from '../../../editor/noteEditor';
import { noteSchemaExtensions } from '../../../editor/schema';
import { localFileUrl } from '../../../storage/storedHtml';
import { quietEditorPorts } from '../../editorPortsStub';

const benchNote = (id: string, content: string): EditorNote => ({
  id,
  notebookId: 'nb',
  title: '',
  content,
  tags: ['idea'],
  path: `/bench/shard_0001/${id}`,
  isEncrypted: false,
});

function paint(): Promise<void> {
  return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
}

// The editor's element, over the page and in view, so that what it shows is drawn whatever
// the page around it lays out.
function benchElement(): HTMLElement {
  const element = document.createElement('div');
  element.style.cssText = 'position: fixed; inset: 0; overflow: auto; background: white; z-index: 2147483647';
  document.body.append(element);
  return element;
}

// An editor showing a short note, the caret at its end, as a window has one before a switch or a paste.
async function benchEditor(): Promise<{ element: HTMLElement; ed: NoteEditor }> {
  const element = benchElement();
  const ed = new NoteEditor({ element, ports: quietEditorPorts() });
  ed.showNote(benchNote('bench001', '<p>A short note about an #idea.</p>'));
  ed.editor.commands.focus('end');
  // The framework focuses in the next frame; that is over before anything is timed.
  await paint();
  return { element, ed };
}

// Times `step` until the frame after it is painted, then closes the editor; `check` looks at
// what the step did before the editor goes.
async function timed(element: HTMLElement, ed: { destroy(): void }, step: () => void, check?: () => void): Promise<number> {
  const start = performance.now();
  step();
  await paint();
  const ms = performance.now() - start;
  try {
    check?.();
  } finally {
    ed.destroy();
    element.remove();
  }
  return ms;
}

export const editorBench = {
  /** The note's body with its image references as the editor shows them (this host's file addresses). */
  benchShownImages: async (html: string) =>
    html.replace(/src="(resources\/[^"]*)"/g, (_m, ref: string) => `src="${localFileUrl(`/bench/shard_0001/bench001/${ref}`)}"`),
  benchEditorLoad: async (html: string) => {
    const element = benchElement();
    const ed = new NoteEditor({ element, ports: quietEditorPorts() });
    return timed(element, ed, () => ed.showNote({ ...benchNote('bench001', html), tags: [] }));
  },
  /** Showing a note of `html` in an editor that shows another note, until painted. */
  benchEditorSwitch: async (html: string) => {
    const { element, ed } = await benchEditor();
    return timed(element, ed, () => ed.showNote(benchNote('bench002', html)));
  },
  /** Pasting `text` as plain text at the end of a short note, until painted. */
  benchEditorPaste: async (text: string) => {
    const { element, ed } = await benchEditor();
    const data = new DataTransfer();
    data.setData('text/plain', text);
    const paste = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
    return timed(
      element,
      ed,
      () => ed.editor.view.dom.dispatchEvent(paste),
      () => {
        const size = ed.editor.state.doc.content.size;
        if (size < text.length) throw new Error(`the paste did not arrive (${size})`);
      },
    );
  },
  /**
   * The bare editor with `html` laid over the page to be typed into (over `box`, the page's
   * own editor's place, when given), the caret at its end, until painted.
   */
  benchTypingFloor: async (html: string, box?: { left: number; top: number; width: number; height: number }) => {
    const element = benchElement();
    if (box)
      Object.assign(element.style, {
        inset: 'auto',
        left: `${box.left}px`,
        top: `${box.top}px`,
        width: `${box.width}px`,
        height: `${box.height}px`,
      });
    element.dataset.benchFloor = '';
    const ed = new Editor({ element, extensions: noteSchemaExtensions() });
    ed.commands.setContent(html);
    ed.commands.focus('end');
    ed.view.dom.lastElementChild?.scrollIntoView();
    await paint();
    return 0;
  },
  benchBareLoad: async (html: string) => {
    const element = benchElement();
    const ed = new Editor({ element, extensions: noteSchemaExtensions() });
    return timed(element, ed, () => ed.commands.setContent(html));
  },
};

export type EditorBenchFn = keyof typeof editorBench;

export const installEditorBench = () => Object.assign(window, editorBench);
