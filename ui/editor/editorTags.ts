// The note editor's hashtag suggestions: the tags that match a hashtag typed at the caret,
// offered after a short pause, and the tag chosen or added put in the text and confirmed.

import { hashtagKey } from './decorations';
import { hashtagAtCaret, rankTagSuggestions } from './hashtags';
import { EditorPart } from './editorPart';

export const TAG_SUGGEST_DELAY_MS = 350;

export interface TagSuggestion {
  typed: string;
  /** Existing tags, then (when the typed name is not among them) the entry to create it. */
  entries: { tag: string; create: boolean }[];
  index: number;
  from: number;
  to: number;
  /** Where the list is drawn, in the page's pixels: under the caret (none where the body is not laid out). */
  at: CaretPoint | null;
}

export interface CaretPoint {
  left: number;
  top: number;
}

/** The page point just under the text position `pos`, or null where the body is not laid out. */
export function pointUnder(
  editor: { view: { coordsAtPos(pos: number): { left: number; bottom: number } } },
  pos: number,
): CaretPoint | null {
  try {
    const c = editor.view.coordsAtPos(pos);
    return Number.isFinite(c.left) && Number.isFinite(c.bottom) ? { left: c.left, top: c.bottom + 4 } : null;
  } catch {
    return null;
  }
}

export class EditorTags extends EditorPart {
  tagSuggestion: TagSuggestion | null = null;
  private tagTimer: unknown = null;

  tagSuggestions(): TagSuggestion | null {
    return this.tagSuggestion;
  }

  // The typed hashtag at the caret, outside code, whose name is not yet a tag of the note.
  private typedHashtag(): { name: string; from: number; to: number } | null {
    const { state } = this.editor;
    const sel = state.selection;
    const note = this.note;
    if (!note || !sel.empty || sel.$from.parent.type.name === 'codeBlock' || state.storedMarks?.some((m) => m.type.name === 'code'))
      return null;
    if (sel.$from.marks().some((m) => m.type.name === 'code')) return null;
    const block = sel.$from.parent;
    const offset = sel.$from.parentOffset;
    const text = block.textBetween(0, block.content.size, undefined, '\ufffc');
    const found = hashtagAtCaret(text.slice(0, offset), text.slice(offset));
    if (!found || note.tags.includes(found.name)) return null;
    const start = sel.$from.start();
    return { name: found.name, from: start + found.start, to: start + found.end };
  }

  scheduleTagSuggestion(): void {
    if (this.tagTimer !== null) this.clock.clearTimeout(this.tagTimer);
    this.tagTimer = null;
    const typed = this.typedHashtag();
    if (!typed) {
      if (this.tagSuggestion) this.closeTagSuggestion();
      return;
    }
    if (this.tagSuggestion && this.tagSuggestion.from !== typed.from) this.closeTagSuggestion();
    this.tagTimer = this.clock.setTimeout(() => {
      this.tagTimer = null;
      const now = this.typedHashtag();
      if (!now || !this.note) return;
      const tags = rankTagSuggestions(now.name, this.options.tagCounts?.() ?? new Map(), this.note.tags);
      const entries = tags.map((tag) => ({ tag, create: false }));
      if (!tags.includes(now.name)) entries.push({ tag: now.name, create: true });
      this.tagSuggestion = {
        typed: now.name,
        entries,
        index: 0,
        from: now.from,
        to: now.to,
        at: pointUnder(this.editor, this.editor.state.selection.from),
      };
      this.notify();
    }, TAG_SUGGEST_DELAY_MS);
  }

  closeTagSuggestion(): void {
    this.tagSuggestion = null;
    this.notify();
  }

  /** Another note is shown: the list goes, and a list still waiting to open never does. */
  forget(): void {
    if (this.tagTimer !== null) this.clock.clearTimeout(this.tagTimer);
    this.tagTimer = null;
    this.tagSuggestion = null;
  }

  /** Puts "#" + the chosen name in place of the typed token and confirms the tag. */
  chooseTag(entry: { tag: string }): void {
    const s = this.tagSuggestion;
    const note = this.note;
    if (!s || !note) return;
    this.tagSuggestion = null;
    const next = this.editor.state.doc.textBetween(s.to, Math.min(s.to + 1, this.editor.state.doc.content.size), '', '');
    const spaced = next === ' ' || next === '\u00a0';
    this.note = { ...note, tags: [...note.tags, entry.tag] };
    this.editor
      .chain()
      .focus()
      .insertContentAt({ from: s.from, to: s.to }, `#${entry.tag}${spaced ? '' : ' '}`)
      .setTextSelection(s.from + entry.tag.length + 2)
      .run();
    this.options.ports.onTagConfirm(note.id, entry.tag);
    this.editor.view.dispatch(this.editor.state.tr.setMeta(hashtagKey, true));
    this.notify();
  }

  /**
   * The toolbar's tag adder: "#" + name and a space at the caret, and the tag confirmed. Right
   * after a word the hashtag gets a space of its own before it, so it does not join that word.
   */
  addTagAtCaret(name: string): void {
    const note = this.note;
    if (!note || !this.editor.isEditable) return;
    const { $from } = this.editor.state.selection;
    const before = $from.parent.textBetween(Math.max(0, $from.parentOffset - 1), $from.parentOffset, '', '\ufffc');
    const gap = before !== '' && !/\s/.test(before) ? ' ' : '';
    this.editor.chain().focus().insertContent(`${gap}#${name} `).run();
    if (!this.note!.tags.includes(name)) this.note = { ...this.note!, tags: [...this.note!.tags, name] };
    this.options.ports.onTagConfirm(note.id, name);
    this.editor.view.dispatch(this.editor.state.tr.setMeta(hashtagKey, true));
  }
}
