// The store's encryption set-up on the real back end (`quillmar --serve`) when it does not
// get through: what the user is told, and that nothing of the attempt is left behind — no
// key held for the new id, no recovery key waiting to be shown, no new folder in the vault.

import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import * as S from '../../client/sessions';
import { getTranslator, loadLanguage } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { setWindowStore, type AppStore } from '../../state/store';
import { createNote } from '../../storage/noteBodies';
import { mapNotebookInfoToNotebook } from '../../vault/registry';
import { skipWithout } from '../requirement';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { plugQuietVaultLoadPorts } from '../vaultPortsStub';
import { quietStorePorts } from '../unit/recordingBridge';
import { scaled } from '../timeouts';

const NB = 'nbPlainA';
const REQUEST = { password: 'pw123456', extension: '.dat', maskName: 'Mask', maskEmoji: '📓' };

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'encryption set-up that does not get through, over quillmar --serve',
  () => {
    let host: ServeHandle;
    const vault = mkdtempSync(join(tmpdir(), 'quillmar-encfail-'));
    const folder = join(vault, NB);
    let store: AppStore;
    const t = getTranslator('en');
    const heldIds = async () => (await call('notebook_key_holders', {})).filter((h) => h.labels.length > 0).map((h) => h.notebook_id);
    const pending = () => call('list_pending_recovery_displays', {});

    beforeAll(async () => {
      plugQuietVaultLoadPorts();
      await loadLanguage('en');
      host = await startServe({ barePages: ['index.html'] });
      setBridge(await host.connect('/'));
      await call('grant_fs_scope', { path: vault });
      S.installNotesDbSessions();
      S.registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
      // A plain notebook with one note whose database is then lost.
      mkdirSync(folder);
      const info = { id: NB, name: 'Plans', emoji: '📒', coverColor: '#123456', theme: 'default' };
      writeFileSync(join(folder, '.notebookinfo'), JSON.stringify(info));
      await S.notesDbOpen(folder, { allowCreate: true });
      await createNote({ id: NB, path: folder, isEncrypted: false }, 'Trip');
      await S.notesDbClose(folder);
      rmSync(join(folder, 'notes.db'));
      rmSync(join(folder, 'notes.db-wal'), { force: true });
      rmSync(join(folder, 'notes.db-shm'), { force: true });
      store = createAppStore(quietStorePorts, null);
      setWindowStore(store);
      store.setState({ vaultPath: vault, appLanguage: 'en', notebooks: [{ ...mapNotebookInfoToNotebook(vault, NB, info), noteCount: 1 }] });
    }, scaled(60_000));
    afterAll(async () => {
      S.registerNotesDbKeyProvider(null);
      setBridge(null);
      await host?.stop();
      rmSync(vault, { recursive: true, force: true });
    });

    it(
      'stops at a notebook without its database: the message of the conversion, the new key let go, its recovery key discarded',
      async () => {
        const failure = await store
          .getState()
          .setupEncryption(NB, REQUEST)
          .then(
            () => null,
            (err: unknown) => (err as Error).message,
          );
        expect(failure).toBe(t('app.preserve_block_source_db_missing', { action: t('app.preserve_action_setup') }));
        expect(await heldIds()).toEqual([]);
        expect(await pending()).toEqual([]);
        expect(readdirSync(vault)).toEqual([NB]);
        expect(store.getState().notebooks.map((n) => n.id)).toEqual([NB]);
      },
      scaled(60_000),
    );

    it(
      'refuses when too many recovery keys were made: the limit message with the way to the waiting keys, and nothing made',
      async () => {
        // The attempt above and these two are the window's three within a minute.
        for (const id of ['nbOther1', 'nbOther2']) {
          const key = await call('create_and_register_notebook_key', { notebookId: id, password: 'pw123456' });
          await call('discard_pending_recovery_display', { token: key.recovery_display_token });
          await call('unregister_notebook_key', { notebookId: id });
        }
        expect(await store.getState().setupEncryption(NB, REQUEST)).toBeNull();
        const error = t('rkd.limit_error');
        expect(store.getState()).toMatchObject({ error, errorAction: { kind: 'managePendingRecoveryDisplays', forError: error } });
        expect(await heldIds()).toEqual([]);
        expect(await pending()).toEqual([]);
        expect(readdirSync(vault)).toEqual([NB]);
      },
      scaled(60_000),
    );
  },
);
