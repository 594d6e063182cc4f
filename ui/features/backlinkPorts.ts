// The backlink order's reads and writes against a window's notebooks: the link query and
// the ranks of the "bl:" scope, the save into the database and its mirror in `.orderindex`.

import { markNotesDbWritten, notesDbGetBacklinks, notesDbLoadCustomOrderRanks, notesDbSaveCustomOrder } from '../client/commands';
import { recordOrderIndexScope } from '../client/indexFiles';
import { whenNotebookOpened } from '../client/notebookSelection';
import type { AppStore } from '../state/store';
import { notebookKey } from '../storage/folioRows';
import { saveWindowOf } from '../storage/save';
import { openNotebookDb } from '../storage/noteBodies';
import type { BacklinkPorts } from './backlinkOrder';

export function storeBacklinkPorts(store: AppStore): BacklinkPorts {
  return {
    async getBacklinks(t) {
      await whenNotebookOpened(t.notebookPath);
      return notesDbGetBacklinks(t.notebookPath, { targetId: t.noteId }, notebookKey(t.encrypted, t.notebookId));
    },
    async loadRanks(t, scope) {
      await whenNotebookOpened(t.notebookPath);
      return notesDbLoadCustomOrderRanks(t.notebookPath, { scope }, notebookKey(t.encrypted, t.notebookId));
    },
    async open(t) {
      await openNotebookDb({ id: t.notebookId, path: t.notebookPath, isEncrypted: t.encrypted });
    },
    async saveOrder(t, scope, noteIds) {
      await markNotesDbWritten();
      await notesDbSaveCustomOrder(t.notebookPath, { scope, noteIds }, notebookKey(t.encrypted, t.notebookId));
      await recordOrderIndexScope(t.notebookPath, t.encrypted, { scope, noteIds }, t.notebookId);
    },
    readOnly: (t) => saveWindowOf(store).isViewOnly(t.notebookId),
  };
}
