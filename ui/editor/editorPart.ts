// The parts of a note editor kept in their own modules (autosave, images, hashtag
// suggestions, the "[[" note-link list) reach the editor's state through its host; the base class gives them
// the editor's own names for it.

import type { Editor } from '@tiptap/core';
import type { SessionClock } from '../client/sessions';
import type { EditorNote, NoteEditorOptions } from './noteEditor';
import type { NoteDisplayContext } from '../storage/storedHtml';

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
