// Deleting a notebook while one of its notes is open, on the real back end: the body is
// saved first (a save that hangs is waited for until the settle deadline, then the body is
// rescued into history), and a notebook whose open body nothing could keep stays.
// (Its own file: the first store of a module registers the database key provider.)

import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { getBridge, setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { setSessionClock } from '../../client/sessions';
import { SETTLE_DEADLINE_MS, saveWindowOf } from '../../storage/save';
import { noteKey } from '../../storage/saveBase';
import { manualClock, settle, settleUntil, type ManualClock } from '../manualClock';
import { clearOpLog, getOpLogEntries } from '../../client/oplog';
import { translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { notebookIds, serveVaultStores } from '../vaultStores';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'deleting the notebook of the open note through quillmar --serve',
  () => {
    const served = serveVaultStores('quillmar-nbdelete-');
    const vault = join(served.root, 'vault');
    const { openStore } = served;
    const ids = notebookIds;

    it('saves the open note first, rescues it once a hung save outlasts the settle deadline, and keeps the notebook when nothing can keep the body', async () => {
      await call('oplog_set_enabled', { enabled: true });
      mkdirSync(vault);
      const store = await openStore(vault);
      const cases = [
        { name: 'saved', keepNothing: false, deleted: true, error: null, logged: ['NOTEBOOK_DELETE_PRESAVE'] },
        // The folder is away (no save, no history) and the rescue folder cannot be made.
        {
          name: 'unkept',
          keepNothing: true,
          deleted: false,
          error: translate('en', 'app.notebook_delete_save_failed'),
          logged: ['NOTEBOOK_DELETE_PRESAVE', 'NOTEBOOK_DELETE_ABORTED'],
        },
        // A save that never answers is waited for until the settle deadline, then the body is rescued into history (last: the held save ends later).
        { name: 'hung', hung: true, keepNothing: false, deleted: true, error: null, logged: ['NOTEBOOK_DELETE_PRESAVE'] },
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
        const real = getBridge();
        let release = () => undefined as void;
        let clock: ManualClock | null = null;
        if (c.hung) {
          const held = new Promise<void>((r) => (release = r));
          setBridge({
            invoke: async (cmd, args) => {
              if (cmd === 'notes_db_save_note_if_base') await held;
              return real.invoke(cmd, args);
            },
            listen: (e, h) => real.listen(e, h),
            emit: (e, p, t) => real.emit(e, p, t),
          });
          clock = manualClock(Date.now());
          setSessionClock(clock);
          void store.getState().saveCurrentNote();
          await settleUntil(() => store.getState().isSaving);
          expect(store.getState().isSaving, c.name).toBe(true);
        }
        const key = noteKey(nb.id, note.id);
        const epochBefore = saveWindowOf(store).registry.epochOf(key);
        let settled = false;
        const deleting = store
          .getState()
          .deleteNotebook(nb.id)
          .finally(() => (settled = true));
        for (let waited = 0; clock && !settled && waited <= SETTLE_DEADLINE_MS; waited += 500) {
          await settle(5);
          expect(settled && waited < SETTLE_DEADLINE_MS, `${c.name}: went on before the deadline`).toBe(false);
          await clock.advance(500);
        }
        const deleted = await deleting;
        if (c.hung) {
          const trashedNote = join(
            vault,
            '.trash',
            readdirSync(join(vault, '.trash')).find((n) => n.startsWith(`nb_${nb.id}_`))!,
            'shard_0001',
            note.id,
            '._history',
          );
          expect(
            readdirSync(trashedNote).map((n) => readFileSync(join(trashedNote, n), 'utf8')),
            c.name,
          ).toEqual([`<p>typed in ${c.name}</p>`]);
        }
        if (c.keepNothing) {
          renameSync(`${folder}.away`, folder);
          rmSync(blocker);
        }
        expect(deleted, c.name).toBe(c.deleted);
        // A removed notebook's notes lose their bases: a save still under way can no longer record one.
        if (c.deleted) expect(saveWindowOf(store).registry.epochOf(key), c.name).not.toBe(epochBefore);
        expect(store.getState().error, c.name).toBe(c.error);
        expect(ids(store).includes(nb.id), c.name).toBe(!c.deleted);
        expect(existsSync(folder), c.name).toBe(!c.deleted);
        expect(
          (await getOpLogEntries()).map((e) => e.op).filter((op) => op.startsWith('NOTEBOOK_DELETE')),
          c.name,
        ).toEqual(c.logged);
        if (c.deleted && !c.hung) {
          const trashed = join(vault, '.trash', readdirSync(join(vault, '.trash')).find((n) => n.startsWith(`nb_${nb.id}_`))!);
          await call('notes_db_open', { notebookPath: trashed });
          expect((await call('notes_db_load_note_content_rev', { notebookPath: trashed, noteId: note.id }))?.content, c.name).toBe(
            `<p>typed in ${c.name}</p>`,
          );
          await call('notes_db_close', { notebookPath: trashed });
        }
        if (c.hung) {
          setBridge(real);
          release();
          setSessionClock(null);
          await settleUntil(() => !store.getState().isSaving);
        }
        store.getState().clearError();
      }
    });
  },
);
