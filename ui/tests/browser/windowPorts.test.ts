// Each kind of window (main, note, compact), as the program serves it to Debian's Chromium,
// has every port of its frame, layout, sidebar, note list, vault load and editor plugged once it shows: none is
// left at the stand-in that throws PortNotWired.

import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { CHROMIUM } from './chromium';
import { WAIT, scaled } from '../timeouts';

const NB = 'NBPORTS1';
const DIARY = 'NBPORTS2';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the ports of every window kind', () => {
  let ui: BuiltUi;
  const failures: string[] = [];

  beforeAll(async () => {
    ui = await startBuiltUi();
    const bridge = await ui.host.connect('/');
    setBridge(bridge);
    const vault = join(ui.host.dataDir, 'vault');
    mkdirSync(vault, { recursive: true });
    await call('grant_fs_scope', { path: vault });
    for (const id of [NB, DIARY]) {
      await seedNotebook(join(vault, id), 1);
      await call('notes_db_close', { notebookPath: join(vault, id) });
    }
    writeFileSync(join(vault, NB, '.notebookinfo'), JSON.stringify({ id: NB, name: 'Book' }));
    writeFileSync(join(vault, DIARY, '.notebookinfo'), JSON.stringify({ id: DIARY, name: 'Days', theme: 'diary' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [NB, DIARY] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: NB, appLanguage: 'en' }));
    await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
    await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
  }, scaled(120_000));

  afterAll(async () => {
    setBridge(null);
    await ui?.stop();
  });

  async function pageAt(path: string, shown: string): Promise<Page> {
    const page = await ui.context.newPage();
    page.on('pageerror', (e) => failures.push(String(e)));
    const url = new URL(ui.host.url);
    const sep = path.includes('?') ? '&' : '?';
    await page.goto(path === '/' ? ui.host.url : `${url.origin}${path}${sep}token=${url.searchParams.get('token')}`);
    await page.waitForSelector(shown, WAIT);
    return page;
  }
  const unplugged = (page: Page) =>
    page.evaluate(() => (globalThis as { quillmarUnpluggedPorts?: () => string[] }).quillmarUnpluggedPorts?.() ?? ['no check']);
  const groups = (page: Page) =>
    page.evaluate(() => (globalThis as { quillmarPortGroups?: () => string[] }).quillmarPortGroups?.().sort() ?? []);

  it.each([
    ['main', '/', `[data-note-id=${id8(0)}]`, ['editor', 'layout', 'list', 'sidebar', 'vault']],
    [
      'note',
      `/note-window.html?${new URLSearchParams({ noteId: id8(0), notebookId: NB, noteTitle: 'Note 0', windowLabel: `note-${id8(0)}`, encrypted: '0' })}`,
      '[data-testid=note-window-editor] [data-testid=note-body]',
      ['editor', 'list', 'vault'],
    ],
    [
      'compact',
      `/?${new URLSearchParams({ compact: '1', label: `compact-${DIARY}`, notebookId: DIARY, notebookName: 'Days', theme: 'diary' })}`,
      '[data-testid=compact-window]',
      ['list', 'vault'],
    ],
  ])(
    'the %s window leaves no port at its stand-in',
    async (_kind, path, shown, checked) => {
      const page = await pageAt(path, shown);
      // Each group of ports the window plugs is in its check, so an empty check means all are plugged.
      await expect.poll(() => groups(page), WAIT).toEqual(checked);
      await expect.poll(() => unplugged(page), WAIT).toEqual([]);
      expect(failures).toEqual([]);
      await page.close();
    },
    scaled(60_000),
  );
});
