// The note editor's "[[" list: the notes whose titles match what follows "[[" at the caret,
// and the chosen one put in as a link.

import type { LinkTarget } from '../storage/editorContracts';
import { noteLinkUrl } from './urls';
import { EditorPart } from './editorPart';
import { pointUnder, type CaretPoint } from './editorTags';

const NOTE_LINK_QUERY = /\[\[([^[\]\n]*)$/;

export interface NoteLinkSuggestion {
  query: string;
  entries: LinkTarget[];
  index: number;
  /** Where the list is drawn: under the caret. */
  at: CaretPoint | null;
}

export function linkTargetLabel(target: LinkTarget, max: number, untitled: string): string {
  const text = target.title.trim() || (target.preview ?? '').split('\n')[0].trim();
  if (!text) return untitled;
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

export function noteLinkEntries(targets: LinkTarget[], query: string): LinkTarget[] {
  const q = query.toLowerCase();
  return (q ? targets.filter((t) => t.title.toLowerCase().includes(q)) : targets).slice(0, 8);
}

export class EditorLinkSuggestions extends EditorPart {
  linkSuggestion: NoteLinkSuggestion | null = null;

  noteLinkSuggestion(): NoteLinkSuggestion | null {
    return this.linkSuggestion;
  }

  updateLinkSuggestion(): void {
    const { state } = this.editor;
    const sel = state.selection;
    let next: NoteLinkSuggestion | null = null;
    if (sel.empty && this.options.linkTargets) {
      const from = Math.max(sel.$from.start(), sel.from - 200);
      const before = state.doc.textBetween(from, sel.from, '\n', '\n');
      const m = NOTE_LINK_QUERY.exec(before);
      if (m) {
        const entries = noteLinkEntries(this.options.linkTargets(), m[1]);
        next = {
          query: m[1],
          entries,
          index: this.linkSuggestion?.query === m[1] ? Math.min(this.linkSuggestion.index, Math.max(0, entries.length - 1)) : 0,
          at: pointUnder(this.editor, sel.from),
        };
      }
    }
    const changed = JSON.stringify(next) !== JSON.stringify(this.linkSuggestion);
    this.linkSuggestion = next;
    if (changed) this.notify();
  }

  closeNoteLinkSuggestion(): void {
    this.linkSuggestion = null;
    this.notify();
  }

  /** Replaces "[[" and the query with a link to the chosen note and a space. */
  chooseNoteLink(target: LinkTarget, untitled: string): void {
    const s = this.linkSuggestion;
    if (!s) return;
    const to = this.editor.state.selection.from;
    const from = to - s.query.length - 2;
    const text = linkTargetLabel(target, 50, untitled);
    const href = noteLinkUrl(this.options.persistentId?.() ?? '', target.id);
    this.linkSuggestion = null;
    this.editor
      .chain()
      .focus()
      .insertContentAt({ from, to }, [
        { type: 'text', text, marks: [{ type: 'link', attrs: { href } }] },
        { type: 'text', text: ' ' },
      ])
      .unsetMark('link')
      .run();
    this.notify();
  }
}
