// Notebook folders that lost their settings file, in Debian's Chromium over the real
// `quillmar --serve`: a folder with its database and a readable backup is offered in the
// sidebar's notice and restored from the panel (the new settings file is the backup byte for
// byte), a folder with two differing copies is listed without a restore, and a folder with
// data only shows in the stray banner; in Japanese and in English.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLanguage, translate } from '../../i18n/translator';
import { seedNotebook } from '../noteSeed';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM, launchChromium } from './chromium';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('restorable notebooks in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-restorable-'));
  let outDir = '';
  const vault = join(root, 'vault');
  // Written by an older release: its own spacing, kept exactly.
  const bakText = `{\n    "name": "Lost Book",\n    "emoji": "📕",\n    "noteCount": 2,\n    "persistentId": "p-lost"\n}\n`;
  let host: ServeHandle;
  let context: BrowserContext;
  const prefs = (appLanguage: string) =>
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'LIVE0001', appLanguage }));

  beforeAll(async () => {
    for (const code of ['en', 'ja'] as const) await loadLanguage(code);
    outDir = await builtUiDir();
    host = await startServe({ uiDir: outDir });
    setBridge(await host.connect('/'));
    mkdirSync(vault, { recursive: true });
    await call('grant_fs_scope', { path: root });
    await seedNotebook(join(vault, 'LIVE0001'), 1);
    writeFileSync(join(vault, 'LIVE0001', '.notebookinfo'), JSON.stringify({ name: 'Live Book', persistentId: 'p-live' }));
    await seedNotebook(join(vault, 'LOST0001'), 2);
    unlinkSync(join(vault, 'LOST0001', '.notebookinfo'));
    writeFileSync(join(vault, 'LOST0001', '.notebookinfo.bak'), bakText);
    for (const [folder, files] of Object.entries({
      LOST0002: {
        'notes.db': 'x',
        '.notebookinfo (Laptop)': JSON.stringify({ name: 'Laptop' }),
        '.notebookinfo (Desktop)': JSON.stringify({ name: 'Desktop' }),
      },
      STRAY001: { 'notes.db': 'x' },
    })) {
      mkdirSync(join(vault, folder));
      for (const [name, text] of Object.entries(files)) writeFileSync(join(vault, folder, name), text);
    }
    for (const id of ['LIVE0001', 'LOST0001']) await call('notes_db_close', { notebookPath: join(vault, id) });
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['LIVE0001'] }));
    prefs('ja');
    await rememberVault(host, vault);
    context = await launchChromium(join(root, 'profile'));
  }, scaled(180_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const names = (page: Page) => page.$$eval('[data-testid=notebook-item]', (els) => els.map((e) => e.getAttribute('data-notebook-id')));

  it(
    'offers the folder with a backup, restores it byte for byte, and lists the ambiguous one without a restore',
    async () => {
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(host.url);
      await page.waitForSelector('[data-testid=restorable-notice]', WAIT);
      expect(await page.getAttribute('[data-testid=restorable-notice]', 'title')).toBe(
        'バックアップから復元できるノートブックが2件あります',
      );
      expect(await page.isVisible('[data-testid=restorable-dot]')).toBe(true);
      expect(await page.textContent('[data-testid=banner-strayNotebooks]', WAIT)).toBe(
        '保管庫に一覧にないノートブックフォルダが1件あります',
      );
      expect(await names(page)).toEqual(['LIVE0001']);

      await page.click('[data-testid=restorable-notice]');
      await page.waitForSelector('[data-testid=restorable-panel]', WAIT);
      const rows = page.locator('[data-testid=restorable-row]');
      expect(await rows.count()).toBe(2);
      const lost = page.locator('[data-testid=restorable-row][data-notebook-id=LOST0001]');
      expect(await lost.textContent()).toContain('Lost Book');
      expect(await lost.textContent()).toContain('ノート2件');
      expect(await lost.textContent()).toContain('フォルダ: LOST0001');
      const ambiguous = page.locator('[data-testid=restorable-row][data-notebook-id=LOST0002]');
      expect(await ambiguous.locator('[data-testid=restorable-restore]').count()).toBe(0);
      expect(await ambiguous.locator('[data-testid=restorable-blocked]').count()).toBe(1);
      await shot(page, 'restorable-ja-panel');

      await lost.locator('[data-testid=restorable-restore]').click();
      expect(await lost.locator('[data-testid=restorable-confirm]').textContent()).toContain('のバックアップから設定を戻しますか？');
      await shot(page, 'restorable-ja-confirm');
      await lost.locator('[data-testid=restorable-confirm-ok]').click();
      await expect.poll(() => page.textContent('[data-testid=restorable-result]'), WAIT).toBe('Lost Book: 復元しました');
      expect(readFileSync(join(vault, 'LOST0001', '.notebookinfo'))).toEqual(readFileSync(join(vault, 'LOST0001', '.notebookinfo.bak')));
      expect(readFileSync(join(vault, 'LOST0001', '.notebookinfo'), 'utf8')).toBe(bakText);
      await expect.poll(() => names(page), WAIT).toContain('LOST0001');
      await expect.poll(() => rows.count(), WAIT).toBe(1);
      await shot(page, 'restorable-ja-restored');

      // "Not now" puts the remaining set off: the dot goes, the notice stays.
      await page.click('[data-testid=restorable-not-now]');
      await page.waitForSelector('[data-testid=restorable-panel]', { state: 'detached', ...WAIT });
      expect(await page.isVisible('[data-testid=restorable-dot]')).toBe(false);
      expect(await page.getAttribute('[data-testid=restorable-notice]', 'title')).toBe(
        'バックアップから復元できるノートブックが1件あります',
      );
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'shows the panel in English and closes it on Escape',
    async () => {
      prefs('en');
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.goto(host.url);
      await expect
        .poll(() => page.getAttribute('[data-testid=restorable-notice]', 'title'), WAIT)
        .toBe(translate('en', 'restorableNotebooks.tooltip', { count: 1 }));
      expect(await page.textContent('[data-testid=banner-strayNotebooks]', WAIT)).toBe(
        translate('en', 'strayNotebooks.banner', { count: 1 }),
      );
      await page.click('[data-testid=restorable-notice]');
      await page.waitForSelector('[data-testid=restorable-panel]', WAIT);
      expect(await page.textContent('[data-testid=restorable-panel] h2')).toBe('Restorable Notebooks');
      await shot(page, 'restorable-en-panel');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=restorable-panel]', { state: 'detached', ...WAIT });
      await page.close();
    },
    scaled(120_000),
  );
});
