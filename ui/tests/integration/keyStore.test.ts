// The store's key actions against the real back end over `quillmar --serve`: a window that
// attaches to a key the back end does not hold stays locked; one that can, opens the sealed
// settings; the vault switch's hook locks every encrypted notebook and lets the keys go.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import type { Argon2Params, EncryptedBlob } from '../../client/records';
import * as S from '../../client/sessions';
import { createAppStore } from '../../frame/store';
import { KEY_ATTACH_FAILED_SHORT, mainKeyVaultPorts } from '../../vault/keyActions';
import { resetVaultLoadPorts, setVaultLoadPorts, vaultLoadPorts } from '../../vault/loadPorts';
import { mapNotebookInfoToNotebook } from '../../vault/registry';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { plugQuietVaultLoadPorts } from '../vaultPortsStub';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';

const NB = 'keystore1';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('key actions of the store over quillmar --serve', () => {
  let host: ServeHandle;
  const vault = mkdtempSync(join(tmpdir(), 'quillmar-keystore-'));
  const nb = join(vault, NB);
  let info: Record<string, unknown>;

  const held = async () => (await call('notebook_key_holders', {})).filter((h) => h.notebook_id === NB && h.labels.length > 0);
  const storeWithNotebook = () => {
    const store = createAppStore(quietStorePorts, null);
    store.setState({ vaultPath: vault, appLanguage: 'en', notebooks: [mapNotebookInfoToNotebook(vault, NB, info)] });
    return store;
  };

  beforeAll(async () => {
    plugQuietVaultLoadPorts();
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: vault });
    S.installNotesDbSessions();
    mkdirSync(nb);
    const key = await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
    await call('discard_pending_recovery_display', { token: key.recovery_display_token });
    const seal = (plaintext: string) => call('encrypt_note_data', { plaintext, notebookId: NB });
    info = {
      id: NB,
      mask_name: 'Masked',
      encryption: {
        salt: key.salt,
        argon2_params: key.argon2_params,
        password_wrapped_key: key.password_wrapped_key,
        recovery_wrapped_key: key.recovery_wrapped_key,
        verify_blob: key.verify_blob,
        file_extension: '.dat',
        encrypted_name: await seal('Diary'),
        encrypted_theme: await seal('diary'),
      },
    };
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify(info));
  });
  afterAll(async () => {
    resetVaultLoadPorts();
    setBridge(null);
    await host?.stop();
    rmSync(vault, { recursive: true, force: true });
  });

  it('a compact window attaches to the held key and opens the sealed settings; without the key it stays locked', async () => {
    await call('clear_master_key', { notebookId: NB });
    await call('unregister_notebook_key', { notebookId: NB });
    const locked = storeWithNotebook();
    await locked.getState().unlockNotebookForCompactWindow(NB);
    expect(locked.getState().error).toBe(KEY_ATTACH_FAILED_SHORT);
    expect(locked.getState().isNotebookUnlocked(NB)).toBe(false);
    expect(locked.getState().unlockReloadingNotebookIds).toEqual({});

    const enc = info.encryption as {
      salt: string;
      argon2_params: Argon2Params;
      password_wrapped_key: EncryptedBlob;
      verify_blob: EncryptedBlob;
    };
    await call('unlock_with_password_and_register', {
      notebookId: NB,
      password: 'pw',
      saltHex: enc.salt,
      argon2Params: enc.argon2_params,
      passwordWrappedKey: enc.password_wrapped_key,
      verifyBlob: enc.verify_blob,
    });
    const store = storeWithNotebook();
    await store.getState().unlockNotebookForCompactWindow(NB);
    expect(store.getState().error).toBeNull();
    expect(store.getState().isNotebookUnlocked(NB)).toBe(true);
    expect(store.getState().selectedNotebookId).toBe(NB);
    expect(store.getState().notebooks).toMatchObject([{ id: NB, name: 'Diary', theme: 'diary' }]);

    // The vault switch's hook locks it across windows and lets the key go.
    setVaultLoadPorts(mainKeyVaultPorts(store));
    expect(await vaultLoadPorts().preSwitch()).toBe(true);
    expect(store.getState().isNotebookUnlocked(NB)).toBe(false);
    expect(store.getState().notebooks).toMatchObject([{ id: NB, name: 'Masked', emoji: '🔒', theme: 'default' }]);
    expect(await held()).toEqual([]);
  });

  it('a note window attaches to the held key and opens the sealed settings; without the key it reports the failure', async () => {
    await call('clear_master_key', { notebookId: NB }).catch(() => undefined);
    await call('unregister_notebook_key', { notebookId: NB }).catch(() => undefined);
    const locked = storeWithNotebook();
    expect(await locked.getState().unlockNotebookForWindow(NB, 'NOTE0001')).toBe(false);
    expect(locked.getState().error).toBe(KEY_ATTACH_FAILED_SHORT);
    expect(locked.getState().isNotebookUnlocked(NB)).toBe(false);

    const enc = info.encryption as {
      salt: string;
      argon2_params: Argon2Params;
      password_wrapped_key: EncryptedBlob;
      verify_blob: EncryptedBlob;
    };
    await call('unlock_with_password_and_register', {
      notebookId: NB,
      password: 'pw',
      saltHex: enc.salt,
      argon2Params: enc.argon2_params,
      passwordWrappedKey: enc.password_wrapped_key,
      verifyBlob: enc.verify_blob,
    });
    const store = storeWithNotebook();
    expect(await store.getState().unlockNotebookForWindow(NB, 'NOTE0001')).toBe(true);
    expect(store.getState()).toMatchObject({ error: null, selectedNotebookId: NB, selectedNoteId: 'NOTE0001' });
    expect(store.getState().isNotebookUnlocked(NB)).toBe(true);
    expect(store.getState().notebooks).toMatchObject([{ id: NB, name: 'Diary', theme: 'diary' }]);
    // Only the window's own note would be in its list; this notebook holds none.
    expect(store.getState().notes).toEqual([]);
    await call('clear_master_key', { notebookId: NB }).catch(() => undefined);
    await call('unregister_notebook_key', { notebookId: NB }).catch(() => undefined);
  });
});
