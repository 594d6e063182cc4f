// The lock of one notebook by hand against the real back end over `quillmar --serve`: it
// waits for the notebook's windows to save and close, asks before it locks past the virtual
// drive, and what the store knew of the open notebook goes with the key (the folio it was
// left on stays behind, sealed, for the next unlock).

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLastFolioId } from '../../client/noteCount';
import * as S from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { resetVaultLoadPorts, setVaultLoadPorts } from '../../vault/loadPorts';
import { plugQuietVaultLoadPorts } from '../vaultPortsStub';
import { lockNotebookByHand, type ManualLockPorts } from '../../vault/manualLock';
import { mapNotebookInfoToNotebook } from '../../vault/registry';
import { keyEncryption } from '../encryptedFixture';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { quietStorePorts } from '../unit/recordingBridge';
import { conflictRecord, folioRecord, noteRecord } from '../storeRecords';

const NB = 'byhand01';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('locking one notebook by hand over quillmar --serve', () => {
  let host: ServeHandle;
  const vault = mkdtempSync(join(tmpdir(), 'quillmar-byhand-'));
  const nb = join(vault, NB);
  let enc: ReturnType<typeof keyEncryption>;
  const held = async () => (await call('notebook_key_holders', {})).find((h) => h.notebook_id === NB)?.labels ?? [];

  const registerKey = () =>
    call('unlock_with_password_and_register', {
      notebookId: NB,
      password: 'pw',
      saltHex: enc.salt,
      argon2Params: enc.argon2_params,
      passwordWrappedKey: enc.password_wrapped_key,
      verifyBlob: enc.verify_blob,
    });

  beforeAll(async () => {
    await loadLanguage('en');
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: vault });
    S.installNotesDbSessions();
    plugQuietVaultLoadPorts();
    mkdirSync(nb);
    const key = await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
    await call('discard_pending_recovery_display', { token: key.recovery_display_token });
    enc = keyEncryption(key);
    writeFileSync(
      join(nb, '.notebookinfo'),
      JSON.stringify({
        id: NB,
        mask_name: 'Masked',
        encryption: { ...enc, encrypted_name: await call('encrypt_note_data', { plaintext: 'Open', notebookId: NB }) },
      }),
    );
  });
  afterAll(async () => {
    resetVaultLoadPorts();
    setBridge(null);
    await host?.stop();
    rmSync(vault, { recursive: true, force: true });
  });

  /** A store of the main window with the notebook open under the held key, a folio chosen and a search index of two notebooks. */
  async function openStore() {
    if (!(await held()).includes('main')) await registerKey();
    const store = createAppStore(quietStorePorts, null);
    const info = JSON.parse(readFileSync(join(nb, '.notebookinfo'), 'utf8')) as Record<string, unknown>;
    store.setState({ vaultPath: vault, appLanguage: 'en', notebooks: [mapNotebookInfoToNotebook(vault, NB, info)] });
    await store.getState().unlockNotebookForCompactWindow(NB);
    expect(store.getState().isNotebookUnlocked(NB)).toBe(true);
    const entry = (notebookId: string) => ({
      note: noteRecord({ id: `n-${notebookId}`, notebookId }),
      notebookName: notebookId,
      plain: 'words',
    });
    store.setState({
      selectedFolioId: 'F1',
      _searchIndex: [entry(NB), entry('other')],
      folioUndo: { notebookId: NB, folioId: 'F1', name: 'F', seq: 1 },
      folios: [
        folioRecord({ id: 'F1', notebookId: NB, name: 'Plans', emoji: '🗂' }),
        folioRecord({ id: 'F2', notebookId: 'other', name: 'Open', emoji: '📁' }),
      ],
      conflictPending: [conflictRecord({ noteId: 'n-a', notebookPath: nb }), conflictRecord({ noteId: 'n-b', notebookPath: '/elsewhere' })],
    });
    return store;
  }

  const ports = (closed: boolean, answer: boolean) => {
    const seen = { labels: [] as string[], asked: [] as string[][] };
    const p: ManualLockPorts = {
      closeWithSave: async (labels) => (seen.labels.push(...labels), closed),
      ask: async (...texts) => (seen.asked.push(texts), answer),
    };
    return { p, seen };
  };

  it('locks once the windows went: the key, the search entries and the undo of the notebook go, its folio stays sealed', async () => {
    const store = await openStore();
    const { p, seen } = ports(true, false);
    expect(await lockNotebookByHand(store, NB, p)).toBe('locked');
    expect(seen.labels).toEqual([`compact-${NB}`]);
    expect(seen.asked).toEqual([]);
    const s = store.getState();
    expect(s.isNotebookUnlocked(NB)).toBe(false);
    expect(s.notebooks).toMatchObject([{ id: NB, name: 'Masked', isLocked: true }]);
    expect((s._searchIndex ?? []).map((e) => e.note.notebookId)).toEqual(['other']);
    expect(s.folioUndo).toBeNull();
    // What was opened with the key goes: the notebook's folio names and its conflict notices.
    expect(s.folios.map((f) => [f.id, f.name, f.emoji])).toEqual([
      ['F1', '', ''],
      ['F2', 'Open', '📁'],
    ]);
    expect(s.conflictPending.map((c) => c.noteId)).toEqual(['n-b']);
    expect(await held()).toEqual([]);
    // The folio it was left on, sealed under the key: readable only once the key is back.
    const sealed = readFileSync(join(nb, '.lastfolio.enc'), 'utf8');
    expect(sealed).not.toContain('F1');
    await registerKey();
    expect(await loadLastFolioId(nb, NB)).toBe('F1');
  });

  it('stays unlocked while a window would not close, and past the drive only when the user says so', async () => {
    const store = await openStore();
    const stuck = ports(false, false);
    expect(await lockNotebookByHand(store, NB, stuck.p)).toBe('windows-open');
    expect(store.getState().error).toBe(translate('en', 'app.gate_lock_subwindow_timeout'));
    expect(store.getState().isNotebookUnlocked(NB)).toBe(true);

    setVaultLoadPorts({ driveHoldError: (id) => (id === NB ? new Error('shown on the drive') : null) });
    const question = [
      translate('en', 'app.lock_open_files_warning'),
      translate('en', 'app.lock_open_files_warning_title'),
      translate('en', 'app.lock_open_files_warning_force'),
      translate('en', 'common.cancel'),
    ];
    const declined = ports(true, false);
    expect(await lockNotebookByHand(store, NB, declined.p)).toBe('drive-open');
    expect(declined.seen.asked).toEqual([question]);
    expect(store.getState().isNotebookUnlocked(NB)).toBe(true);
    expect(await held()).toContain('main');

    const forced = ports(true, true);
    expect(await lockNotebookByHand(store, NB, forced.p)).toBe('locked');
    expect(forced.seen.asked).toEqual([question]);
    expect(store.getState().isNotebookUnlocked(NB)).toBe(false);
    expect(await held()).toEqual([]);
    expect(existsSync(join(nb, '.lastfolio.enc'))).toBe(true);
  });
});
