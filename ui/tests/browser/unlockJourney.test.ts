// Unlocking an encrypted notebook in Debian's Chromium over the real `quillmar --serve`: the
// notebook (its key, its settings file and its notes made through the back end) is the one
// remembered from the last session, so the window starts on its locked placeholder.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import * as S from '../../client/sessions';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { id8 } from '../noteSeed';
import { CHROMIUM, launchChromium } from './chromium';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const NB = 'ENC00001';
const NB2 = 'ENC00002';
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));

type Store = { getState(): Record<string, (...a: unknown[]) => Promise<unknown>> & { unlockedKeys: Record<string, true> } };

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('unlocking an encrypted notebook in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-unlock-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const nb = join(vault, NB);
  let host: ServeHandle;
  let context: BrowserContext;
  let recoveryKey = '';
  let oldRecoveryKey = '';

  const seedEncrypted = (id: string, maskName: string, name: string) =>
    seedEncryptedNotebook(vault, id, { maskName, name }, [
      { id: id8(0), title: 'Alpha' },
      { id: id8(1), title: 'Beta' },
    ]);

  beforeAll(async () => {
    const ui = resolve(import.meta.dirname, '../..');
    outDir = await builtUiDir({
      pages: { main: resolve(ui, 'tests/browser/unlockPage/index.html') },
    });
    host = await startServe({ uiDir: outDir });
    setBridge(await host.connect('/'));
    mkdirSync(vault, { recursive: true });
    await call('grant_fs_scope', { path: root });
    S.installNotesDbSessions();

    recoveryKey = (await seedEncrypted(NB, 'Locked Book', 'Secret Book')).recoveryKey;
    // A second notebook whose recovery key was reissued on another device: the newer wrap is
    // only in a sync client's copy of its settings file.
    const other = await seedEncrypted(NB2, 'Other Book', 'Other Secret');
    oldRecoveryKey = other.recoveryKey;
    await call('unlock_with_password_and_register', {
      notebookId: NB2,
      password: 'right-pw',
      saltHex: other.enc.salt,
      argon2Params: other.enc.argon2_params,
      passwordWrappedKey: other.enc.password_wrapped_key,
      verifyBlob: other.enc.verify_blob,
    });
    const reissued = await call('regenerate_recovery_key_by_notebook', {
      notebookId: NB2,
      password: 'right-pw',
      saltHex: other.enc.salt,
      argon2Params: other.enc.argon2_params,
      passwordWrappedKey: other.enc.password_wrapped_key,
    });
    await call('discard_pending_recovery_display', { token: reissued.recovery_display_token });
    const old = other.enc.recovery_wrapped_key.nonce;
    const copy: Record<string, any> = { ...other.info, encryption: { ...other.enc, recovery_wrapped_key: reissued.recovery_wrapped_key } };
    copy.keyWrapLineage = { v: 1, recovery: { cur: reissued.recovery_wrapped_key.nonce, prev: old, ancestors: [old] } };
    copy.keyWrapLineage.recovery.mac = await call('key_wrap_lineage_mac', { notebookId: NB2, info: copy, field: 'recovery' });
    writeFileSync(join(vault, NB2, '.notebookinfo (Other device)'), JSON.stringify(copy, null, 2));
    await call('clear_master_key', { notebookId: NB2 });
    await call('unregister_notebook_key', { notebookId: NB2 });

    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [NB, NB2] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: NB, appLanguage: 'ja' }));
    await rememberVault(host, vault);
    context = await launchChromium(join(root, 'profile'));
  }, scaled(180_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const held = async () => (await call('notebook_key_holders', {})).filter((h) => h.notebook_id === NB && h.labels.length > 0);
  const errorShown = (page: Page) => page.textContent('[data-testid=unlock-error]', WAIT);
  const noteIds = (page: Page) => page.$$eval('[data-testid=note-item]', (els) => els.map((e) => e.getAttribute('data-note-id')));

  it(
    'opens the dialog from the placeholder, refuses a wrong password, unlocks with the recovery key and locks from the store',
    async () => {
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      const logged: string[] = [];
      page.on('console', (m) => logged.push(m.text()));
      await page.goto(host.url);
      await page.click('[data-testid=notebook-locked]', WAIT);
      await page.waitForSelector('[data-testid=unlock-dialog]', WAIT);
      expect(await page.textContent('[data-testid=unlock-dialog] h2')).toBe('ノートブックを解錠「Locked Book」');

      await page.click('[data-testid=unlock-submit]');
      expect(await errorShown(page)).toBe('パスワードを入力してください');
      await page.fill('[data-testid=unlock-password]', 'wrong-pw');
      await page.press('[data-testid=unlock-password]', 'Enter');
      await expect.poll(() => errorShown(page), WAIT).toBe('パスワードが正しくありません');
      await shot(page, 'unlock-ja-wrong-password');
      expect(await held()).toEqual([]);

      // Switching tabs clears the message; a key of spaces only is refused before any command.
      await page.click('[data-testid=unlock-tab-recovery]');
      expect(await page.$('[data-testid=unlock-error]')).toBeNull();
      await page.fill('[data-testid=unlock-recovery]', '   ');
      await page.click('[data-testid=unlock-submit]');
      expect(await errorShown(page)).toBe('リカバリーキーを入力してください');
      await page.fill('[data-testid=unlock-recovery]', `  ${recoveryKey}  \n`);
      await shot(page, 'unlock-ja-recovery');
      await page.click('[data-testid=unlock-submit]');
      await page.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT });
      await expect.poll(() => noteIds(page), WAIT).toEqual([id8(1), id8(0)]);
      await shot(page, 'unlock-ja-unlocked');

      // The settings file now seals the persistent id, and the main window holds the key.
      const info = () =>
        JSON.parse(readFileSync(join(nb, '.notebookinfo'), 'utf8')) as { encryption: Record<string, unknown>; persistentId?: unknown };
      await expect.poll(() => info().encryption.encrypted_persistent_id !== undefined, WAIT).toBe(true);
      expect(info().persistentId).toBeUndefined();
      expect((await held()).map((h) => h.labels)).toEqual([['main']]);

      // Locking from the store masks the notebook and lets the key go.
      await page.evaluate((id) => (window as unknown as { quillmarStore: Store }).quillmarStore.getState().lockNotebook(id), NB);
      await page.waitForSelector('[data-testid=notebook-locked]', WAIT);
      expect(await held()).toEqual([]);

      // Unlocked again with the password, a reload starts locked.
      await page.click('[data-testid=notebook-locked]');
      await page.fill('[data-testid=unlock-password]', 'right-pw');
      await page.click('[data-testid=unlock-submit]');
      await expect.poll(() => noteIds(page), WAIT).toEqual([id8(1), id8(0)]);
      await page.reload();
      await page.waitForSelector('[data-testid=notebook-locked]', WAIT);
      await expect.poll(async () => (await held()).length, WAIT).toBe(0);

      // The dialog in English: the back end's message in the window's language.
      await page.evaluate(() => (window as unknown as { quillmarStore: Store }).quillmarStore.getState().setAppLanguage('en'));
      await page.click('[data-testid=notebook-locked]');
      expect(await page.textContent('[data-testid=unlock-dialog] h2', WAIT)).toBe('Unlock Notebook "Locked Book"');
      await page.fill('[data-testid=unlock-password]', 'wrong-pw');
      await page.click('[data-testid=unlock-submit]');
      await expect.poll(() => errorShown(page), WAIT).toBe('The password is incorrect');
      await shot(page, 'unlock-en-wrong-password');
      await page.click('[data-testid=unlock-tab-recovery]');
      await shot(page, 'unlock-en-recovery');
      // Escape closes it.
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT });

      // The secrets never reach the page's log.
      expect(logged.filter((l) => l.includes('right-pw') || l.includes('wrong-pw') || l.includes(recoveryKey))).toEqual([]);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(180_000),
  );

  it(
    'offers an old recovery key the escape when a copy holds a reissued one, and opens through it',
    async () => {
      await loadLanguage('en');
      const en = (key: string) => translate('en', key);
      const page = await context.newPage();
      await page.goto(host.url);
      // A click on the locked notebook's row opens its unlock dialog.
      await page.click(`[data-testid=notebook-item][data-notebook-id=${NB2}]`, WAIT);
      await page.waitForSelector('[data-testid=unlock-dialog]', WAIT);
      await page.click('[data-testid=unlock-tab-recovery]', WAIT);
      await page.fill('[data-testid=unlock-recovery]', oldRecoveryKey);
      await page.click('[data-testid=unlock-submit]');
      await expect.poll(() => errorShown(page), WAIT).toContain(en('unlock.superseded_recovery_escape'));
      await page.click('[data-testid=unlock-escape]');
      expect(await page.textContent('[data-testid=unlock-escape-confirm]')).toContain(en('unlock.superseded_escape_confirm'));
      await shot(page, 'unlock-en-superseded-escape');
      expect(await page.textContent('[data-testid=unlock-escape-continue]')).toBe(en('unlock.legacy_continue'));
      await page.click('[data-testid=unlock-escape-continue]');
      await page.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT });
      await expect.poll(() => noteIds(page), WAIT).toEqual([id8(1), id8(0)]);
      expect((await call('notebook_key_holders', {})).filter((h) => h.notebook_id === NB2).map((h) => h.labels)).toEqual([['main']]);
      await page.close();
    },
    scaled(120_000),
  );
});
