// The PIN gate in Debian's Chromium over the real `quillmar --serve`: the pad at start (its
// settings seeded in `gate.json` with a hash from the back end), a wrong and a right PIN,
// Ctrl+L locking an unlocked encrypted notebook before the pad shows again, a PIN kept from
// the older release accepted once and stored again as Argon2, and the failsafe's lock.

import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { stores } from '../../client/shell';
import { loadLanguage, translate } from '../../i18n/translator';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { id8 } from '../noteSeed';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM, launchChromium } from './chromium';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const NB = 'ENC00001';
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the PIN gate in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-gate-'));
  let outDir = '';
  const vault = join(root, 'vault');
  let host: ServeHandle;
  let context: BrowserContext;
  const gate = stores.open('gate.json');
  const stored = async () => (await gate.get<Record<string, any>>('data'))!;
  const seedGate = async (data: Record<string, unknown>) => {
    await gate.set('data', { migration: { fromLocalStorageV1Done: true }, ...data });
    await gate.save();
  };
  const held = async () => (await call('notebook_key_holders', {})).filter((h) => h.labels.length > 0);
  const prefs = (appLanguage: string) =>
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: NB, appLanguage }));

  beforeAll(async () => {
    for (const code of ['en', 'ja'] as const) await loadLanguage(code);
    outDir = await builtUiDir();
    host = await startServe({ uiDir: outDir });
    setBridge(await host.connect('/'));
    mkdirSync(vault, { recursive: true });
    await call('grant_fs_scope', { path: root });
    await seedEncryptedNotebook(vault, NB, { maskName: 'Locked Book', name: 'Secret Book' }, [{ id: id8(0), title: 'Alpha' }]);
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [NB] }));
    prefs('ja');
    await rememberVault(host, vault);
    // The language as the settings remember it once chosen in the window.
    const settings = stores.open('vault-settings.json');
    await settings.set('appLanguage', 'ja');
    await settings.save();
    context = await launchChromium(join(root, 'profile'));
  }, scaled(180_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const text = (page: Page, testId: string) => page.textContent(`[data-testid=${testId}]`, WAIT);

  it(
    'asks for the PIN, refuses a wrong one, opens with the right one, and Ctrl+L locks every encrypted notebook first',
    async () => {
      await seedGate({
        pin: { hash: await call('hash_pin_argon2', { pin: '1234' }), digits: 4, enabled: true, isArgon2: true },
        ttl: { windowMs: 0 },
      });
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      // Every title the pad showed, from its first frame on: never one in English.
      await page.addInitScript(() => {
        const seen: string[] = ((window as unknown as { gateTitles: string[] }).gateTitles = []);
        new MutationObserver(() => {
          const title = document.querySelector('[data-testid=gate-title]')?.textContent;
          if (title && seen[seen.length - 1] !== title) seen.push(title);
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      await page.goto(host.url);
      await expect.poll(() => text(page, 'gate-title'), WAIT).toBe('PINを入力');
      expect(await page.evaluate(() => (window as unknown as { gateTitles: string[] }).gateTitles)).toEqual(['PINを入力']);
      expect(await page.isVisible('[data-testid=sidebar]')).toBe(false);
      await shot(page, 'gate-ja-pad');

      await page.keyboard.type('0000');
      await expect.poll(() => text(page, 'gate-error'), WAIT).toBe('PINが違います');
      await shot(page, 'gate-ja-wrong');
      expect((await stored()).ttl.lastAuthAt).toBeNull();
      // Typing clears the error line; the pad's buttons type too.
      await page.click('[data-testid=gate-digit-1]');
      expect(await text(page, 'gate-error')).toBe('');
      await page.keyboard.type('234');
      await page.waitForSelector('[data-testid=pin-gate]', { state: 'detached', ...WAIT });
      expect(typeof (await stored()).ttl.lastAuthAt).toBe('number');

      // Unlock the encrypted notebook, then lock the application with Ctrl+L.
      await page.click('[data-testid=notebook-locked]', WAIT);
      await page.fill('[data-testid=unlock-password]', 'right-pw');
      await page.press('[data-testid=unlock-password]', 'Enter');
      await page.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT });
      await expect.poll(async () => (await held()).map((h) => h.labels), WAIT).toEqual([['main']]);
      await page.waitForSelector('[data-testid=app-lock]', WAIT);
      await shot(page, 'gate-ja-open-with-lock-button');
      await page.keyboard.press('Control+l');
      await page.waitForSelector('[data-testid=pin-gate]', WAIT);
      expect(await held()).toEqual([]);
      expect((await stored()).ttl.lastAuthAt).toBeNull();
      // Opened again, the notebook shows locked.
      await page.keyboard.type('1234');
      await page.waitForSelector('[data-testid=notebook-locked]', WAIT);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(180_000),
  );

  it(
    'accepts a PIN kept as a plain SHA-256 hash once and stores it again as Argon2',
    async () => {
      const legacy = createHash('sha256').update('1234', 'utf8').digest('hex');
      await seedGate({ pin: { hash: legacy, digits: 4, enabled: true }, ttl: { windowMs: 0 } });
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.goto(host.url);
      await expect.poll(() => text(page, 'gate-migration'), WAIT).toBe('セキュリティ強化のため、PINの再設定が必要です。');
      await shot(page, 'gate-ja-migration');
      await page.keyboard.type('1234');
      await page.waitForSelector('[data-testid=pin-gate]', { state: 'detached', ...WAIT });
      const after = await stored();
      expect(after.pin.isArgon2).toBe(true);
      expect(after.pin.hash).not.toBe(legacy);
      expect(await call('verify_pin_argon2', { pin: '1234', storedHash: after.pin.hash })).toBe(true);
      // The next start asks without the notice.
      await page.reload();
      await page.waitForSelector('[data-testid=pin-gate]', WAIT);
      expect(await page.$('[data-testid=gate-migration]')).toBeNull();
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'with the failsafe on and a limit of 5, five wrong PINs lock the application for good',
    async () => {
      await seedGate({
        pin: { hash: await call('hash_pin_argon2', { pin: '1234' }), digits: 4, enabled: true, isArgon2: true },
        ttl: { windowMs: 0 },
        failsafe: { enabled: true, max: 5, count: 0, locked: false },
      });
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.goto(host.url);
      await expect.poll(() => text(page, 'gate-warn'), WAIT).toBe('残り5回でロックされます');
      for (let i = 1; i <= 4; i++) {
        await page.keyboard.type('9999');
        await expect.poll(() => text(page, 'gate-error'), WAIT).toBe(`PINが違います（残り${5 - i}回）`);
      }
      await shot(page, 'gate-ja-failsafe-warning');
      await page.keyboard.type('9999');
      await page.waitForSelector('[data-testid=gate-locked]', WAIT);
      expect(await text(page, 'gate-locked')).toContain('アプリがロックされています');
      expect((await stored()).failsafe).toEqual({ enabled: true, max: 5, count: 5, locked: true });
      await page.reload();
      await page.waitForSelector('[data-testid=gate-locked]', WAIT);
      await shot(page, 'gate-ja-locked');
      // No PIN is taken in this state.
      await page.keyboard.type('1234');
      expect(await page.isVisible('[data-testid=sidebar]')).toBe(false);

      // In English.
      prefs('en');
      await page.reload();
      await expect.poll(() => text(page, 'gate-locked'), WAIT).toContain(translate('en', 'gate.locked_title'));
      await shot(page, 'gate-en-locked');
      await seedGate({
        pin: { hash: await call('hash_pin_argon2', { pin: '1234' }), digits: 4, enabled: true, isArgon2: true },
        ttl: { windowMs: 0 },
        failsafe: { enabled: true, max: 5, count: 2, locked: false },
      });
      await page.reload();
      await expect.poll(() => text(page, 'gate-title'), WAIT).toBe('Enter PIN');
      await page.keyboard.type('12');
      await shot(page, 'gate-en-pad');
      expect(await text(page, 'gate-warn')).toBe('The app locks after 3 more attempts');
      await page.close();
    },
    scaled(180_000),
  );
});
