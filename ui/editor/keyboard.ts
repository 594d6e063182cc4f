// The editor's own key handling, ahead of the framework's: configurable shortcuts, swallowed
// framework defaults, indentation, and the caret rules around images and the document's end.

import { Extension, type Editor } from '@tiptap/core';
import { NodeSelection, Plugin, PluginKey, TextSelection } from '@tiptap/pm/state';
import type { EditorView } from '@tiptap/pm/view';
import { matchesBinding } from '../window/shortcuts';
import { MAX_INDENT } from './schema';

export type ShortcutAction =
  | 'save'
  | 'search'
  | 'replaceAll'
  | 'newNote'
  | 'gateLock'
  | 'refreshNotes'
  | 'horizontalRule'
  | 'outdent'
  | 'bold'
  | 'italic'
  | 'underline'
  | 'link'
  | 'blockquote'
  | 'insertImage'
  | 'indent'
  | 'strikethrough'
  | 'inlineCode'
  | 'highlight'
  | 'heading1'
  | 'heading2'
  | 'heading3'
  | 'heading4'
  | 'heading5'
  | 'heading6'
  | 'bulletList'
  | 'orderedList'
  | 'taskList'
  | 'codeBlock'
  | 'accordion';

const INDENTED = new Set(['paragraph', 'heading', 'blockquote']);
// Keys the window handles for every view (its save asks the editor for pending edits first).
const FRAME_KEYS = new Set(['save', 'newNote', 'gateLock', 'refreshNotes']);

/** Adds `delta` to the indent of every paragraph, heading and block quote in the selection. */
export function changeIndent(editor: Editor, delta: number): boolean {
  const { state } = editor;
  const { from, to } = state.selection;
  const tr = state.tr;
  state.doc.nodesBetween(from, to, (node, pos) => {
    if (!INDENTED.has(node.type.name)) return true;
    const next = Math.max(0, Math.min(MAX_INDENT, (Number(node.attrs.indent) || 0) + delta));
    if (next !== node.attrs.indent) tr.setNodeMarkup(pos, undefined, { ...node.attrs, indent: next });
    return node.type.name === 'blockquote';
  });
  if (!tr.docChanged) return true;
  editor.view.dispatch(tr);
  return true;
}

export interface KeyboardHooks {
  shortcuts(): Record<string, string>;
  /** An open suggestion list takes these keys first; true when it used the key. */
  suggestionKey(event: KeyboardEvent): boolean;
  run(action: ShortcutAction): boolean;
}

// Framework defaults that do nothing here unless a binding above claims them.
function isSwallowedDefault(event: KeyboardEvent): boolean {
  const ctrl = event.ctrlKey || event.metaKey;
  if (!ctrl) return false;
  const key = event.key.toLowerCase();
  if (event.altKey) return /^[1-6]$/.test(key);
  if (event.shiftKey) return ['s', 'h', 'b', '7', '8', '9', '&', '*', '('].includes(key) || /^Digit[789]$/.test(event.code);
  return ['b', 'i', 'u', 'e'].includes(key);
}

function inNode(view: EditorView, names: string[]): boolean {
  const { $from } = view.state.selection;
  for (let d = $from.depth; d > 0; d--) if (names.includes($from.node(d).type.name)) return true;
  return false;
}

function handleTab(editor: Editor, outdent: boolean): boolean {
  const view = editor.view;
  if (inNode(view, ['tableCell', 'tableHeader'])) return outdent ? editor.commands.goToPreviousCell() : editor.commands.goToNextCell();
  for (const item of ['taskItem', 'listItem']) {
    if (inNode(view, [item])) {
      if (outdent) editor.commands.liftListItem(item);
      else editor.commands.sinkListItem(item);
      return true;
    }
  }
  return changeIndent(editor, outdent ? -1 : 1);
}

function handleBackspace(editor: Editor): boolean {
  const { state } = editor;
  const sel = state.selection;
  if (!sel.empty || sel.$from.parentOffset !== 0) return false;
  const block = sel.$from.parent;
  const doc = state.doc;
  if (
    sel.$from.depth === 1 &&
    sel.$from.index(0) === 0 &&
    block.type.name === 'paragraph' &&
    block.content.size === 0 &&
    !block.attrs.indent &&
    doc.childCount > 1
  ) {
    const tr = state.tr.delete(0, block.nodeSize);
    tr.setSelection(TextSelection.atStart(tr.doc));
    editor.view.dispatch(tr);
    return true;
  }
  for (let d = sel.$from.depth; d > 0; d--) {
    const node = sel.$from.node(d);
    if (INDENTED.has(node.type.name) && node.attrs.indent > 0) {
      if (d !== sel.$from.depth && sel.$from.start(d) + 1 !== sel.$from.pos) return false;
      editor.view.dispatch(state.tr.setNodeMarkup(sel.$from.before(d), undefined, { ...node.attrs, indent: node.attrs.indent - 1 }));
      return true;
    }
  }
  return false;
}

function handleKey(editor: Editor, hooks: KeyboardHooks, event: KeyboardEvent): boolean {
  if (hooks.suggestionKey(event)) return true;
  const { state } = editor;
  const plain = !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
  if (event.key === 'Enter' && plain && state.selection instanceof NodeSelection && state.selection.node.type.name === 'image') {
    const $pos = state.doc.resolve(state.selection.from);
    const after = $pos.after($pos.depth);
    const tr = state.tr.insert(after, state.schema.nodes.paragraph.create());
    tr.setSelection(TextSelection.create(tr.doc, after + 1));
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  const bindings = hooks.shortcuts();
  for (const [action, binding] of Object.entries(bindings)) {
    if (FRAME_KEYS.has(action) || !matchesBinding(event, binding)) continue;
    if (action === 'indent' || action === 'outdent') return handleTab(editor, action === 'outdent');
    if (hooks.run(action as ShortcutAction)) {
      // The window's own search key must not also open the global search.
      if (action === 'search' || action === 'replaceAll') event.stopPropagation();
      return true;
    }
  }
  if (isSwallowedDefault(event)) return true;
  if (event.key === 'ArrowDown' && plain && state.selection.empty && state.selection.from === state.doc.content.size - 1) {
    const last = state.doc.lastChild;
    if (!(last && last.type.name === 'paragraph' && last.content.size === 0)) {
      const end = state.doc.content.size;
      const tr = state.tr.insert(end, state.schema.nodes.paragraph.create());
      tr.setSelection(TextSelection.create(tr.doc, end + 1));
      editor.view.dispatch(tr.scrollIntoView());
      return true;
    }
  }
  if (event.key === 'Backspace' && plain) return handleBackspace(editor);
  if ((event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey && event.key.toLowerCase() === 'a') {
    return editor.commands.selectAll();
  }
  return false;
}

/**
 * A typed character goes into the document as a change of the editor's own, as the input rules
 * see it, instead of being left to the web view's editing: in WebKit that editing costs time
 * in proportion to the whole body (about 20 ms a key in a note of 1 MB, against a millisecond
 * in a short one), so a fast typist's keys queued up behind it. The framework has already
 * passed over keys pressed while composing and keys with a shortcut modifier.
 */
export function typeCharacter(view: EditorView, event: KeyboardEvent): boolean {
  const text =
    event.key.length === 1 || /^[\uD800-\uDBFF][\uDC00-\uDFFF]$/.test(event.key)
      ? event.key
      : event.charCode
        ? String.fromCharCode(event.charCode)
        : '';
  if (!text || /[\r\n]/.test(text) || event.isComposing || event.metaKey || (event.ctrlKey && !event.altKey)) return false;
  const { from, to } = view.state.selection;
  const typed = () => view.state.tr.insertText(text).scrollIntoView();
  if (!view.someProp('handleTextInput', (f) => f(view, from, to, text, typed))) view.dispatch(typed());
  return true;
}

export function noteKeyboard(hooks: KeyboardHooks) {
  return Extension.create({
    name: 'noteKeyboard',
    priority: 1000,
    addProseMirrorPlugins() {
      const editor = this.editor;
      return [
        new Plugin({
          key: new PluginKey('noteKeyboard'),
          props: {
            handleKeyDown: (_view, event) => handleKey(editor, hooks, event),
            handleKeyPress: (view, event) => typeCharacter(view, event),
            handleDOMEvents: {
              // Composing right after an image at the start of a run keeps the marks in force.
              compositionstart: (view) => {
                const { $from, empty } = view.state.selection;
                if (empty && $from.nodeBefore?.type.name === 'image') view.dispatch(view.state.tr.setStoredMarks($from.marks()));
                return false;
              },
            },
          },
        }),
      ];
    },
  });
}
