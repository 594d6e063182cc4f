// The rollback banner of the main window in Debian's Chromium over the real
// `quillmar --serve`: an encrypted note whose resource list a sync put back to an older
// state (a resource this device wrote is missing from it, its file still there) is found
// when the window reads the list, and the banner of the notebook counts it until closed.

import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import * as S from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { addEncryptedResourceData } from '../../storage/resources';
import { saveEncryptedNoteResources, setDeviceInstallIdSource } from '../../storage/resourceList';
import { RED_PNG, seedEncryptedNotebook } from '../encryptedFixture';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const NB = 'SECRET01';
const NOTE = 'PIC00001';
const DEVICE = 'device-rollback';
const EXT = '.dat';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the rollback banner in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-rollback-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const folder = join(vault, NB);
  const noteFolder = join(folder, 'shard_0001', NOTE);
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    await loadLanguage('en');
    outDir = await builtUiDir();
    host = await startServe({ uiDir: outDir });
    setBridge(await sideBridge(host));
    await call('grant_fs_scope', { path: root });
    const { enc } = await seedEncryptedNotebook(vault, NB, { maskName: 'Locked Book', name: 'Pictures' }, [{ id: NOTE, title: 'Pics' }]);
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [NB] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: NB, appLanguage: 'en' }));
    await rememberVault(host, vault);

    // This device's two resources, then the list as it was after the first: the second is
    // missing from it while its file and this device's journal still name it.
    await call('unlock_with_password_and_register', {
      notebookId: NB,
      password: 'right-pw',
      saltHex: enc.salt,
      argon2Params: enc.argon2_params,
      passwordWrappedKey: enc.password_wrapped_key,
      verifyBlob: enc.verify_blob,
    });
    setDeviceInstallIdSource(() => DEVICE);
    mkdirSync(join(noteFolder, '._data'), { recursive: true });
    const note = { id: NOTE, folderPath: noteFolder, encryptedResources: [], encryptedResourceFolders: [] };
    const png = Buffer.from(RED_PNG, 'base64');
    const first = (await addEncryptedResourceData(note, 'a.png', png, 'image/png', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(noteFolder, [first], [], EXT, NB);
    const older = join(root, 'older.dat');
    copyFileSync(join(noteFolder, '._data', `resources${EXT}`), older);
    const second = (await addEncryptedResourceData(note, 'b.png', png, 'image/png', EXT, null, NB)).resource;
    await saveEncryptedNoteResources(noteFolder, [second], [], EXT, NB);
    copyFileSync(older, join(noteFolder, '._data', `resources${EXT}`));
    // The body shows the first picture, so that a thumbnail refresh reads the list.
    await S.notesDbOpenForNotebook(folder, NB);
    const meta = (await call('notes_db_load_note_meta', { notebookPath: folder, noteId: NOTE }))!;
    const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...row } = meta;
    await call('notes_db_upsert_note', { notebookPath: folder, row: { ...row, content: `<p><img src="resources/${first.id}.png"></p>` } });
    await S.notesDbClose(folder);
    await call('clear_master_key', { notebookId: NB });
    await call('unregister_notebook_key', { notebookId: NB });
    context = await launchChromium(join(root, 'profile'));
  }, scaled(180_000));

  afterAll(async () => {
    setDeviceInstallIdSource(null);
    S.registerNotesDbKeyProvider(null);
    setBridge(null);
    await context?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'shows the banner once the window reads the rolled-back list, and keeps it closed once closed',
    async () => {
      const page = await context.newPage();
      await page.setViewportSize({ width: 1200, height: 760 });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.addInitScript((device) => localStorage.setItem('quillmar.deviceInstallId', device), DEVICE);
      await page.goto(host.url);
      // A click on the locked notebook's row opens its unlock dialog.
      await page.click(`[data-testid=notebook-item][data-notebook-id=${NB}]`, WAIT);
      await page.waitForSelector('[data-testid=unlock-dialog]', WAIT);
      await page.fill('[data-testid=unlock-password]', 'right-pw');
      await page.click('[data-testid=unlock-submit]');
      await page.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT });
      await page.waitForSelector(`[data-testid=note-list-pane] [data-note-id=${NOTE}]`, WAIT);
      expect(await page.$('[data-testid=banner-rollbackDetections]')).toBeNull();

      await page.click(`[data-testid=note-list-pane] [data-note-id=${NOTE}]`, { button: 'right' });
      await page.click('[data-testid=note-context-menu] [data-menu-item=refresh-thumbnail]');
      await page.waitForSelector('[data-testid=banner-rollbackDetections]', WAIT);
      expect(await page.textContent('[data-testid=banner-rollbackDetections] .qm-notice-text')).toBe(
        translate('en', 'rollback.banner', { count: 1 }),
      );
      await page.click('[data-testid=banner-rollbackDetections] button');
      await page.waitForSelector('[data-testid=banner-rollbackDetections-dismissed]', { state: 'attached', ...WAIT });
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );
});
