// Copying a note from the note list's row menu in Debian's Chromium over the real
// `quillmar --serve`: right click, "Copy to Notebook", a destination, the confirmation, then
// the overlay while the attachments are encrypted (and its cancel), in English and Japanese.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { call } from '../../client/invoke';
import { setBridge } from '../../client/bridge';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium } from './chromium';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const CJK = /[\u3040-\u30ff\u3400-\u9fff\uff00-\uffef]/;
const ATTACHMENTS = 200;
const SHOTS = process.env.QUILLMAR_SHOTS_DIR ?? null;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('copying a note from the note list in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-copy-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const book = join(vault, 'Book');
  const spare = join(vault, 'Spare');
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    const here = resolve(import.meta.dirname, 'noteCopyPage');
    outDir = await builtUiDir({ root: here });
    host = await startServe({ uiDir: outDir });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    await seedNotebook(book, 3, {
      title: (i) => ['Album', 'Plain note', 'Other'][i]!,
      content: (i) => (i === 0 ? '<p>pictures</p><img src="resources/images/p0.png">' : `<p>body ${i}</p>`),
    });
    await call('notes_db_close', { notebookPath: book });
    const images = join(book, 'shard_0001', id8(0), 'resources', 'images');
    mkdirSync(images, { recursive: true });
    for (let i = 0; i < ATTACHMENTS; i++) writeFileSync(join(images, `p${i}.png`), randomBytes(100 * 1024));
    await seedNotebook(spare, 0);
    await call('notes_db_close', { notebookPath: spare });
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    await page?.close();
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const locked = join(vault, 'VaultEn');
  // One page for both languages: the encrypted destination's key belongs to its window.
  let page: Page;
  let errors: string[];
  const notesIn = (nb: string) => (existsSync(join(nb, 'shard_0001')) ? readdirSync(join(nb, 'shard_0001')) : []);
  const shot = (name: string) => (SHOTS ? page.screenshot({ path: join(SHOTS, name) }) : Promise.resolve());
  const row = (i: number) => `[data-note-id=${id8(i)}]`;

  async function open(lang: string, enc: string): Promise<{ page: Page; errors: string[] }> {
    const page = await context.newPage();
    await page.setViewportSize({ width: 900, height: 640 });
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${host.url}&vault=${encodeURIComponent(vault)}&lang=${lang}&enc=${enc}`);
    await page.waitForSelector(row(0), WAIT);
    return { page, errors };
  }

  /** Right click, "Copy to Notebook", the destination: the confirmation panel's text. */
  async function chooseDestination(note: number, notebookId: string, shotName?: string): Promise<string> {
    await page.click(row(note), { button: 'right' });
    await page.click('[data-menu-item=copy-to-notebook]');
    await page.waitForSelector('[data-testid=copy-to-notebook-menu]', WAIT);
    if (shotName) await shot(shotName);
    await page.click(`[data-testid=copy-to-notebook-menu] [data-notebook-id=${notebookId}]`);
    await page.waitForSelector('[data-testid=copy-confirm]', WAIT);
    return (await page.textContent('[data-testid=copy-confirm]')) ?? '';
  }

  it(
    'copies to a plain notebook without an overlay, and into an encrypted one with the overlay (English)',
    async () => {
      ({ page, errors } = await open('en', 'VaultEn'));
      const plainBefore = notesIn(spare);
      const submenu = await (async () => {
        await page.click(row(1), { button: 'right' });
        await page.click('[data-menu-item=copy-to-notebook]');
        return page.$$eval('[data-testid=copy-to-notebook-menu] button', (els) => els.map((e) => e.textContent?.trim()));
      })();
      expect(submenu).toEqual(['📘 Book', '📗 Spare', '🔒 Vault']);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=note-context-menu]', { state: 'detached' });

      expect(await chooseDestination(1, 'NBPLAIN')).toBe('Confirm CopyIt will be copied to "Spare".Cancel Copy');
      await page.click('[data-testid=copy-confirm-button]');
      await expect.poll(() => notesIn(spare).length, WAIT).toBe(plainBefore.length + 1);
      expect(await page.$('[data-testid=move-note-overlay]')).toBeNull();

      const encBefore = notesIn(locked);
      const confirm = await chooseDestination(0, 'NBVaultEn', 'copy-menu-en.png');
      expect(confirm).toContain('⚠️ Will be encrypted at the destination');
      expect(confirm).not.toMatch(CJK);
      await shot('copy-confirm-en.png');
      await page.click('[data-testid=copy-confirm-button]');
      await page.waitForSelector('[data-testid=move-note-count]', WAIT);
      const overlay = (await page.textContent('[data-testid=move-note-overlay]')) ?? '';
      expect(overlay).toMatch(/^Moving note\.\.\.\d+ \/ 200 files processedp\d+\.png\d+% Cancel$/);
      await shot('copy-overlay-en.png');
      await page.waitForSelector('[data-testid=move-note-overlay]', { state: 'detached', timeout: scaled(60_000) });
      const made = notesIn(locked).filter((id) => !encBefore.includes(id));
      expect(made).toHaveLength(1);
      const shardFiles = readdirSync(join(locked, 'shard_0001', made[0]!, '._data', 'res_0001')).filter((n) => n.endsWith('.dat'));
      expect(shardFiles.length).toBeGreaterThanOrEqual(ATTACHMENTS);
      expect(errors).toEqual([]);
    },
    scaled(120_000),
  );

  it(
    "asks in Japanese, and the overlay's cancel leaves nothing in the destination",
    async () => {
      await page.evaluate(() => (window as unknown as { setLanguage(c: string): Promise<void> }).setLanguage('ja'));
      const before = notesIn(locked);
      const confirm = await chooseDestination(0, 'NBVaultEn', 'copy-menu-ja.png');
      expect(confirm).toBe('コピーの確認「Vault」にコピーします。⚠️ コピー先で暗号化されますキャンセル コピーする');
      await shot('copy-confirm-ja.png');
      await page.click('[data-testid=copy-confirm-button]');
      await page.waitForSelector('[data-testid=move-note-count]', WAIT);
      expect(await page.textContent('[data-testid=move-note-overlay] h2')).toBe('ノートを移動中...');
      await shot('copy-overlay-ja.png');
      await page.click('[data-testid=move-note-cancel]');
      await page.waitForSelector('[data-testid=move-note-overlay]', { state: 'detached', timeout: scaled(60_000) });
      expect(notesIn(locked)).toEqual(before);
      // A cancelled copy ends silently.
      expect(await page.$('[data-testid=error-banner]')).toBeNull();
      expect(errors).toEqual([]);
    },
    scaled(120_000),
  );
});
