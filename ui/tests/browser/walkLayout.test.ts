// The main window's layout as a person meets it, in Debian's Chromium over the real
// `quillmar --serve`, in Japanese with a PIN set: the narrowest sidebar's footer keeps the
// settings gear inside the sidebar, the editor's text stands in from the pane's edges, a note opened
// again shows its top, and the status line's Japanese breaks between words only.

import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { stores } from '../../client/shell';
import { QUILLMAR_BINARY, haveBinary, rememberVault, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM } from './chromium';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { WAIT, scaled } from '../timeouts';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the main window layout', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-layout-'));
  const vault = join(root, 'vault');
  const nb = join(vault, 'NB000001');
  let ui: BuiltUi;
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    ui = await startBuiltUi({ input: true });
    ({ host, context } = ui);
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    const long = Array.from({ length: 120 }, (_, i) => `<p>line ${i}</p>`).join('');
    await seedNotebook(nb, 2, { content: (i) => (i === 0 ? long : '<p>short</p>') });
    await call('notes_db_close', { notebookPath: nb });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'ノート帳' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001', appLanguage: 'ja' }));
    await rememberVault(host, vault);
    // The sidebar at its narrowest.
    const settings = stores.open('vault-settings.json');
    await settings.set('panelWidths', { sidebar: 160 });
    await settings.save();
    // A PIN is set (the pad is passed at the start).
    const gate = stores.open('gate.json');
    await gate.set('data', {
      migration: { fromLocalStorageV1Done: true },
      pin: { hash: await call('hash_pin_argon2', { pin: '1234' }), digits: 4, enabled: true, isArgon2: true },
      ttl: { windowMs: 0 },
    });
    await gate.save();
  }, scaled(120_000));

  afterAll(async () => {
    setBridge(null);
    await ui?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const box = async (page: Page, css: string) => (await page.locator(css).first().boundingBox())!;
  const scrollTop = (page: Page) => page.$eval('[data-testid=editor-body]', (el) => el.scrollTop);

  it(
    'keeps the gear in the sidebar, sets the text in, opens a note at its top and breaks Japanese between words',
    async () => {
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 720 });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(host.url);
      await page.waitForSelector('[data-testid=pin-gate]', WAIT);
      await page.keyboard.type('1234');
      await page.waitForSelector('[data-testid=pin-gate]', { state: 'detached', ...WAIT });
      await page.waitForSelector('[data-testid=app-lock]', WAIT);

      // The gear lies wholly inside the sidebar, narrow as it is.
      await expect.poll(async () => (await box(page, '[data-testid=sidebar]')).width, WAIT).toBe(160);
      const sidebar = await box(page, '[data-testid=sidebar]');
      const gear = await box(page, '[data-testid=sidebar-settings]');
      expect(gear.x + gear.width).toBeLessThanOrEqual(sidebar.x + sidebar.width);
      expect(gear.y + gear.height).toBeLessThanOrEqual(sidebar.y + sidebar.height);

      // The body's text stands in from the pane's left edge.
      const first = `[data-testid=note-list-pane] [data-note-id=${id8(0)}]`;
      await page.click(first);
      await page.waitForSelector('[data-testid=editor-body] .ProseMirror >> text=line 119', WAIT);
      const pane = await box(page, '[data-testid=editor-body]');
      const text = await box(page, '[data-testid=editor-body] .ProseMirror');
      expect(text.x - pane.x).toBeGreaterThanOrEqual(12);

      // Scrolled down, another note, then this one again: it shows its top.
      await page.$eval('[data-testid=editor-body]', (el) => el.scrollTo({ top: el.scrollHeight }));
      await expect.poll(() => scrollTop(page), WAIT).toBeGreaterThan(0);
      await page.click(`[data-testid=note-list-pane] [data-note-id=${id8(1)}]`);
      await page.waitForSelector('[data-testid=editor-body] .ProseMirror >> text=short', WAIT);
      await page.click(first);
      await page.waitForSelector('[data-testid=editor-body] .ProseMirror >> text=line 119', WAIT);
      expect(await scrollTop(page)).toBe(0);

      // The status line's Japanese breaks between words only.
      const breaks = await page.$$eval('[data-testid=editor-status] > span', (els) =>
        els.map((e) => `${getComputedStyle(e).wordBreak} ${getComputedStyle(e).lineBreak}`),
      );
      expect(new Set(breaks)).toEqual(new Set(['keep-all strict']));
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );
});
