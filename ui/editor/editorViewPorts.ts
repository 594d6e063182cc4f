// The ports a window hands the note editor's view. They live apart from the view, which is
// fetched only when a note is first shown, so that a window can check its set at start.

import type { EditorNote, NoteEditorPorts } from './noteEditor';

/**
 * What a window hands the editor view, every one required: the editor's ports but the two the
 * view answers itself (its search bar, its link question), the image menu's "add as resource"
 * with the view's overwrite question, and the body menu's "add from resource" (null where the
 * window has no resource panel, and the menu then offers none).
 */
export interface NoteEditorViewPorts extends Omit<NoteEditorPorts, 'openSearch' | 'promptLink' | 'addImageResource' | 'onNotebookChanged'> {
  addImageResource(note: EditorNote, src: string, reference: string | null, confirmOverwrite: () => Promise<boolean>): Promise<void>;
  insertFromResources: (() => void) | null;
}

/** The view's ports by name, for the window's check that none is missing. */
export const NOTE_EDITOR_VIEW_PORT_NAMES = [
  'onContentChange',
  'onSave',
  'onTagsChange',
  'onTagClick',
  'onNoteLinkClick',
  'onInputActivity',
  'onError',
  'storeImage',
  'copyImageFile',
  'readImageFile',
  'fileExists',
  'fetchImage',
  'pickImages',
  'prepareDrag',
  'openImage',
  'onTagConfirm',
  'onOpLog',
  'onCoverImageSet',
  'addImageResource',
  'isUnlocked',
  'insertFromResources',
] as const satisfies readonly (keyof NoteEditorViewPorts)[];
// A port added to the view's ports and not to the list fails here.
type Unlisted = Exclude<keyof NoteEditorViewPorts, (typeof NOTE_EDITOR_VIEW_PORT_NAMES)[number]>;
const everyPortListed: [Unlisted] extends [never] ? true : Unlisted = true;
void everyPortListed;

// The ports the window last handed an editor view, for its check that each is given.
let drawn: NoteEditorViewPorts | null = null;

/** Keeps the set a window's editor pane hands its view. */
export function noteDrawnEditorPorts(ports: NoteEditorViewPorts): void {
  drawn = ports;
}

/**
 * The editor's ports missing from the set last handed a view ("drawn" until an editor is
 * drawn). Only the body menu's resource insert may be null.
 */
export function missingEditorPorts(): string[] {
  const ports = drawn as Partial<Record<string, unknown>> | null;
  if (ports === null) return ['drawn'];
  return NOTE_EDITOR_VIEW_PORT_NAMES.filter(
    (name) => ports[name] === undefined || (ports[name] === null && name !== 'insertFromResources'),
  );
}
