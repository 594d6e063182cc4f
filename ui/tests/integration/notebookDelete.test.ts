// Deleting a notebook while one of its notes is open, on the real back end: the body is
// saved (or rescued) first, and a notebook whose open body nothing could keep stays.
// (Its own file: the first store of a module registers the database key provider.)

import { existsSync, mkdirSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { call } from '../../client/invoke';
import { clearOpLog, getOpLogEntries } from '../../client/oplog';
import { translate } from '../../frame/i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { notebookIds, serveVaultStores } from '../vaultStores';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('deleting the notebook of the open note through quillmar --serve', () => {
  const served = serveVaultStores('quillmar-nbdelete-');
  const vault = join(served.root, 'vault');
  const { openStore } = served;
  const ids = notebookIds;

  it('deleting the notebook of the open note saves its body first, and keeps the notebook when nothing can keep the body', async () => {
    await call('oplog_set_enabled', { enabled: true });
    mkdirSync(vault);
    const store = await openStore(vault);
    const cases = [
      { name: 'saved', keepNothing: false, deleted: true, error: null, logged: ['NOTEBOOK_DELETE_PRESAVE'] },
      // The folder is away (no save, no history) and the rescue folder cannot be made.
      { name: 'unkept', keepNothing: true, deleted: false, error: translate('en', 'app.notebook_delete_save_failed'), logged: ['NOTEBOOK_DELETE_PRESAVE', 'NOTEBOOK_DELETE_ABORTED'] },
    ];
    for (const c of cases) {
      await clearOpLog();
      const nb = (await store.getState().createNewNotebook(c.name))!;
      await store.getState().selectNotebook(nb.id);
      const note = (await store.getState().createNewNote(''))!;
      expect(store.getState().error, c.name).toBeNull();
      store.getState().updateNoteContent(note.id, nb.id, `<p>typed in ${c.name}</p>`, { fromEditor: true, userInput: true });
      const folder = join(vault, nb.id);
      const blocker = join(served.host.dataDir, 'rescue');
      if (c.keepNothing) {
        renameSync(folder, `${folder}.away`);
        writeFileSync(blocker, '');
      }
      const deleted = await store.getState().deleteNotebook(nb.id);
      if (c.keepNothing) {
        renameSync(`${folder}.away`, folder);
        rmSync(blocker);
      }
      expect(deleted, c.name).toBe(c.deleted);
      expect(store.getState().error, c.name).toBe(c.error);
      expect(ids(store).includes(nb.id), c.name).toBe(!c.deleted);
      expect(existsSync(folder), c.name).toBe(!c.deleted);
      expect((await getOpLogEntries()).map((e) => e.op).filter((op) => op.startsWith('NOTEBOOK_DELETE')), c.name).toEqual(c.logged);
      if (c.deleted) {
        const trashed = join(vault, '.trash', readdirSync(join(vault, '.trash')).find((n) => n.startsWith(`nb_${nb.id}_`))!);
        await call('notes_db_open', { notebookPath: trashed });
        expect((await call('notes_db_load_note_content_rev', { notebookPath: trashed, noteId: note.id }))?.content, c.name).toBe(`<p>typed in ${c.name}</p>`);
        await call('notes_db_close', { notebookPath: trashed });
      }
      store.getState().clearError();
    }
  });

});
