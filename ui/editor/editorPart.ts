// The parts of a note editor kept in their own modules (autosave, images, hashtag
// suggestions, the "[[" note-link list) reach the editor's state through its host; the base class gives them
// the editor's own names for it.

import type { Editor } from '@tiptap/core';
import type { SessionClock } from '../client/sessions';
import type { EditorNote, LinkTarget, NoteEditorPorts } from '../storage/editorContracts';
import type { NoteDisplayContext } from '../storage/storedHtml';

export interface NoteEditorOptions {
  element?: HTMLElement | null;
  ports: NoteEditorPorts;
  clock?: Pick<SessionClock, 'setTimeout' | 'clearTimeout'>;
  shortcuts?: () => Record<string, string>;
  /** The notebook's persistent id, for note links. */
  persistentId?: () => string;
  linkTargets?: () => LinkTarget[];
  placeholder?: string;
  encryptedExtension?: string;
  /** Tooltips of the heading fold toggle. */
  foldTexts?: { collapse: string; expand: string };
  /** How many notes of the notebook carry each tag. */
  tagCounts?: () => ReadonlyMap<string, number>;
  /** The text for a note without a title. */
  untitled?: () => string;
  /** The title a new section starts with, and the name of the button that opens and closes one. */
  sectionTexts?: { title: string; toggle: string };
}

export interface EditorHost {
  editor(): Editor;
  note(): EditorNote | null;
  setNote(note: EditorNote | null): void;
  options(): NoteEditorOptions;
  clock(): Pick<SessionClock, 'setTimeout' | 'clearTimeout'>;
  notify(): void;
  ctx(): NoteDisplayContext | null;
  now(): number;
  saveNow(): void;
  userChanged(fromPaste: boolean): void;
  /** Hands typed changes to the window in the stored form. */
  commitInput(): void;
}

export class EditorPart {
  constructor(private readonly host: EditorHost) {}
  protected get editor(): Editor {
    return this.host.editor();
  }
  protected get note(): EditorNote | null {
    return this.host.note();
  }
  protected set note(note: EditorNote | null) {
    this.host.setNote(note);
  }
  protected get options(): NoteEditorOptions {
    return this.host.options();
  }
  protected get clock(): Pick<SessionClock, 'setTimeout' | 'clearTimeout'> {
    return this.host.clock();
  }
  protected commitInput(): void {
    this.host.commitInput();
  }
  protected notify(): void {
    this.host.notify();
  }
  protected get ctx(): NoteDisplayContext | null {
    return this.host.ctx();
  }
  protected now(): number {
    return this.host.now();
  }
  protected saveNow(): void {
    this.host.saveNow();
  }
  protected userChanged(fromPaste: boolean): void {
    this.host.userChanged(fromPaste);
  }
}
