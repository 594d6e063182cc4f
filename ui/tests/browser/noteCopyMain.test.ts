// The main window's note list copies a note into another notebook, in Debian's Chromium over
// the real `quillmar --serve`: right click, "Copy to Notebook", the notebook, the
// confirmation; the copy is in the other notebook's folder and database, the source as it was.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium } from './chromium';
import { RED_PNG } from '../encryptedFixture';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const PNG = Buffer.from(RED_PNG, 'base64');

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('copying a note in the main window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-copy-main-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const nb = join(vault, 'NB000001');
  const spare = join(vault, 'NB000002');
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    outDir = await builtUiDir();
    host = await startServe({ uiDir: outDir, input: true });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    await seedNotebook(nb, 2, {
      title: (i) => `Note ${'AB'[i]}`,
      content: (i) => (i === 0 ? '<p>body 0</p><p><img src="resources/images/a.png"></p>' : `<p>body ${i}</p>`),
    });
    await call('notes_db_close', { notebookPath: nb });
    mkdirSync(join(nb, 'shard_0001', id8(0), 'resources', 'images'), { recursive: true });
    writeFileSync(join(nb, 'shard_0001', id8(0), 'resources', 'images', 'a.png'), PNG);
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    // The destination has no database yet: the copy makes its first one (its folder is empty).
    mkdirSync(spare, { recursive: true });
    writeFileSync(join(spare, '.notebookinfo'), JSON.stringify({ id: 'NB000002', name: 'Spare' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001', 'NB000002'] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001', appLanguage: 'en' }));
    await rememberVault(host, vault);
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    setBridge(null);
    await context?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'right click, Copy to Notebook, Spare, Copy: the note and its image are in Spare',
    async () => {
      const page = await context.newPage();
      await page.setViewportSize({ width: 1200, height: 760 });
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(host.url);
      const row = `[data-testid=note-list-pane] [data-note-id=${id8(0)}]`;
      await page.waitForSelector(row, WAIT);
      await page.click(row, { button: 'right' });
      await page.click('[data-menu-item=copy-to-notebook]');
      if (process.env.QUILLMAR_SHOTS_DIR) await page.screenshot({ path: join(process.env.QUILLMAR_SHOTS_DIR, 'copy-main-menu-en.png') });
      await page.click('[data-testid=copy-to-notebook-menu] [data-notebook-id=NB000002]');
      expect(await page.textContent('[data-testid=copy-confirm] p')).toBe('It will be copied to "Spare".');
      await page.click('[data-testid=copy-confirm-button]');
      const shard = join(spare, 'shard_0001');
      await expect.poll(() => (existsSync(shard) ? readdirSync(shard).length : 0), WAIT).toBe(1);
      const copy = join(shard, readdirSync(shard)[0]!);
      await expect.poll(() => existsSync(join(copy, '._data', '.noteinfo')), WAIT).toBe(true);
      expect(readFileSync(join(copy, 'resources', 'images', 'a.png')).equals(PNG)).toBe(true);
      expect(JSON.parse(readFileSync(join(copy, '._data', '.noteinfo'), 'utf8'))).toMatchObject({
        title: 'Note A',
        notebookId: 'NB000002',
      });
      expect(await page.$('[data-testid=move-note-overlay]')).toBeNull();
      expect(await page.$('[data-testid=error-banner]')).toBeNull();
      // The source stays where it was.
      expect(await page.$(row)).not.toBeNull();
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );
});
