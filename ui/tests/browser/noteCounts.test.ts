// The sidebar's note counts as a person sees them, in Debian's Chromium over the real
// `quillmar --serve`: a notebook whose information file holds a stale count (as after a
// restart) shows its database's count before it is opened, and a note copied into it from
// the open notebook is counted at once.

import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { QUILLMAR_BINARY, haveBinary, rememberVault, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM } from './chromium';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { WAIT, scaled } from '../timeouts';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the sidebar note counts', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-counts-'));
  const vault = join(root, 'vault');
  let ui: BuiltUi;
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    ui = await startBuiltUi({ input: true });
    ({ host, context } = ui);
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    const books: [string, string, number][] = [
      ['NB000001', 'Book', 2],
      ['NB000002', 'Trips', 4],
    ];
    for (const [id, name, n] of books) {
      const nb = join(vault, id);
      await seedNotebook(nb, n, { title: (i) => `${name} ${i}` });
      await call('notes_db_close', { notebookPath: nb });
      // The count the file keeps is stale, as when the last run ended before writing it back.
      writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id, name, noteCount: 0 }));
    }
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: books.map((b) => b[0]) }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001', appLanguage: 'en' }));
    await rememberVault(host, vault);
  }, scaled(120_000));

  afterAll(async () => {
    setBridge(null);
    await ui?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const countOf = (page: Page, id: string) =>
    page.textContent(`[data-notebook-id=${id}] [data-testid=notebook-note-count]`).catch(() => null);

  it(
    'a notebook not opened shows its notes, and a copy into it counts at once',
    async () => {
      const page = await context.newPage();
      await page.setViewportSize({ width: 1200, height: 760 });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(host.url);
      const row = `[data-testid=note-list-pane] [data-note-id=${id8(0)}]`;
      await page.waitForSelector(row, WAIT);
      await expect.poll(() => countOf(page, 'NB000001'), WAIT).toBe('2');
      await expect.poll(() => countOf(page, 'NB000002'), WAIT).toBe('4');

      await page.click(row, { button: 'right' });
      await page.click('[data-menu-item=copy-to-notebook]');
      await page.click('[data-testid=copy-to-notebook-menu] [data-notebook-id=NB000002]');
      await page.click('[data-testid=copy-confirm-button]');
      await expect.poll(() => countOf(page, 'NB000002'), WAIT).toBe('5');
      expect(await countOf(page, 'NB000001')).toBe('2');
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );
});
