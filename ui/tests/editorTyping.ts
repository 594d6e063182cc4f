// Typing into a note editor as a user would: each character through the editor's text input
// handlers (so input rules fire), keys through its key handlers.

import type { NoteEditor } from '../editor/noteEditor';

export function typeText(ed: NoteEditor, text: string): void {
  const view = ed.editor.view;
  for (const ch of text) {
    const { from, to } = view.state.selection;
    const handled = view.someProp('handleTextInput', (f) => f(view, from, to, ch, () => view.state.tr.insertText(ch, from, to)));
    if (!handled) view.dispatch(view.state.tr.insertText(ch, from, to));
  }
}

export function pressKey(ed: NoteEditor, key: string, mods: Partial<KeyboardEventInit> = {}): void {
  const view = ed.editor.view;
  const event = new KeyboardEvent('keydown', { key, ...mods });
  if (!view.someProp('handleKeyDown', (f) => f(view, event))) {
    if (key === 'Enter') ed.editor.commands.enter();
  }
}

// jsdom lays nothing out and has no clipboard events; the editor only asks for them.
export function stubLayout(): void {
  const noRects = () => Object.assign([], { item: () => null }) as unknown as DOMRectList;
  Range.prototype.getClientRects = noRects;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
  if (!('ClipboardEvent' in globalThis)) {
    (globalThis as Record<string, unknown>).ClipboardEvent = class extends Event {
      clipboardData = null;
    };
  }
}
