// The note editor's timed save: 2 s after the last change, or at once when asked. Each save
// first hands the changes typed since the last one to the window.

import { EditorPart } from './editorPart';

export const AUTOSAVE_DELAY_MS = 2_000;

export class EditorAutosave extends EditorPart {
  private autosave: unknown = null;

  restartAutosave(): void {
    if (this.autosave !== null) this.clock.clearTimeout(this.autosave);
    this.autosave = this.clock.setTimeout(() => {
      this.autosave = null;
      this.commitInput();
      this.options.ports.onSave('autosave');
    }, AUTOSAVE_DELAY_MS);
  }

  /** Saves at once when a timed save is still waiting. */
  flushAutosave(): void {
    if (this.autosave === null) return;
    this.clock.clearTimeout(this.autosave);
    this.autosave = null;
    this.commitInput();
    this.options.ports.onSave();
  }

  /** Saves at once, taking the place of a timed save still waiting. */
  saveNow(): void {
    if (this.autosave !== null) this.clock.clearTimeout(this.autosave);
    this.autosave = null;
    this.commitInput();
    this.options.ports.onSave();
  }
}
