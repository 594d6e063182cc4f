// Deleting a notebook while one of its notes is open, on the real back end: the body is
// saved (or rescued) first, and a notebook whose open body nothing could keep stays.
// (Its own file: the first store of a module registers the database key provider.)

import { existsSync, mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { clearOpLog, getOpLogEntries } from '../../client/oplog';
import { resetVaultPrefsCache, saveVaultPrefsPatch, writeVaultSettings } from '../../client/vaultPrefs';
import { loadLanguage, translate } from '../../frame/i18n/translator';
import { createAppStore, type AppStore } from '../../frame/store';
import type { Notebook } from '../../vault/registry';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('deleting the notebook of the open note through quillmar --serve', () => {
  let host: ServeHandle;
  const root = mkdtempSync(join(tmpdir(), 'quillmar-nbdelete-'));
  const vault = join(root, 'vault');

  beforeAll(async () => {
    mkdirSync(vault);
    await loadLanguage('en');
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
  });
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  async function openStore(path: string): Promise<AppStore> {
    resetVaultPrefsCache();
    await writeVaultSettings({ vaultPath: path });
    const store = createAppStore({ ...quietStorePorts, writeVaultPrefs: saveVaultPrefsPatch }, null);
    await store.getState().initVault();
    return store;
  }
  const ids = (store: AppStore) => (store.getState().notebooks as Notebook[]).map((n) => n.id);

  it('deleting the notebook of the open note saves its body first, and keeps the notebook when nothing can keep the body', async () => {
    await call('oplog_set_enabled', { enabled: true });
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
      const blocker = join(host.dataDir, 'rescue');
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
