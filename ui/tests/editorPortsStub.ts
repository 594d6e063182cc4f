// Editor ports that answer as a window with nothing behind the editor: changes, saves and
// notices go nowhere, no file exists, no notebook is unlocked, and a request that needs a
// window's store (an image, a viewer, a drag) is refused as having no use here. Tests spread
// these and then give the ports they look at.

import type { NoteEditorPorts } from '../editor/noteEditor';
import { notInThisWindow } from '../window/framePorts';

const refused =
  (port: keyof NoteEditorPorts) =>
  async (..._args: unknown[]): Promise<never> =>
    notInThisWindow(port, 'test')();

export const quietEditorPorts = (): NoteEditorPorts => ({
  onContentChange: () => undefined,
  onSave: () => undefined,
  onTagsChange: () => undefined,
  onTagClick: () => undefined,
  onNoteLinkClick: () => undefined,
  onInputActivity: () => undefined,
  onError: () => undefined,
  onTagConfirm: () => undefined,
  onOpLog: () => undefined,
  onCoverImageSet: () => undefined,
  pickImages: () => undefined,
  openSearch: () => undefined,
  promptLink: async () => null,
  fileExists: async () => false,
  isUnlocked: () => false,
  onNotebookChanged: () => () => undefined,
  storeImage: refused('storeImage'),
  copyImageFile: refused('copyImageFile'),
  readImageFile: refused('readImageFile'),
  fetchImage: refused('fetchImage'),
  prepareDrag: refused('prepareDrag'),
  openImage: refused('openImage'),
  addImageResource: refused('addImageResource'),
});
