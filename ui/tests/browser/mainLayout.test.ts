// The main window's working layout in Debian's Chromium over the real `quillmar --serve`: the
// note list's handle and its width in `vault-settings.json` across a restart, the grid view's
// width, the back and forward keys, and typing through a refresh.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

function findFile(dir: string, name: string): string | null {
  for (const entry of readdirSync(dir, { recursive: true, encoding: 'utf8' })) if (entry.split('/').pop() === name) return join(dir, entry);
  return null;
}

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the main window layout in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-layout-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const nb = join(vault, 'NB000001');
  let host: ServeHandle;
  let context: BrowserContext;
  // The program's data folder, kept across its restart (its own one goes when it stops).
  const dataDir = join(root, 'data');

  async function serve() {
    host = await startServe({ uiDir: outDir, args: ['--data-dir', dataDir] });
    setBridge(await sideBridge(host));
    await call('grant_fs_scope', { path: root });
  }

  beforeAll(async () => {
    await loadLanguage('en');
    outDir = await builtUiDir();
    await serve();
    mkdirSync(vault, { recursive: true });
    await seedNotebook(nb, 3, { title: (i) => `Note ${'ABC'[i]}` });
    await call('notes_db_close', { notebookPath: nb });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001' }));
    // The settings as an earlier run would have left them.
    const settings = await host.connect('/');
    await settings.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
    await settings.invoke('plugin:store|save', { path: 'vault-settings.json' });
    settings.close();
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  async function openMain(): Promise<{ page: Page; errors: string[] }> {
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // React's own complaints (a store changed while rendering, say) come as console errors.
    page.on('console', (m) => void (m.type() === 'error' && errors.push(m.text())));
    await page.goto(host.url);
    await page.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
    return { page, errors };
  }
  const paneWidth = (page: Page) => page.$eval('[data-testid=note-list-pane]', (e) => e.getBoundingClientRect().width);
  const storedWidths = () => {
    const file = findFile(dataDir, 'vault-settings.json');
    return file ? (JSON.parse(readFileSync(file, 'utf8')) as { panelWidths?: Record<string, number> }).panelWidths : undefined;
  };

  it(
    'stops the note list handle at 450, resets to 280 on a double-click, keeps the width across a restart, and widens for the grid view',
    async () => {
      let { page, errors } = await openMain();
      expect(await paneWidth(page)).toBe(280);
      const handle = (await page.$('[data-testid=resize-noteList]'))!;
      const box = (await handle.boundingBox())!;
      await page.mouse.move(box.x + 2, box.y + 50);
      await page.mouse.down();
      await page.mouse.move(box.x + 200, box.y + 50, { steps: 5 });
      await page.mouse.move(box.x + 400, box.y + 50, { steps: 5 });
      await page.mouse.up();
      await expect.poll(() => paneWidth(page)).toBe(450);
      await expect.poll(() => storedWidths()?.noteList, WAIT).toBe(450);

      await handle.dblclick();
      await expect.poll(() => paneWidth(page)).toBe(280);
      await expect.poll(() => storedWidths()?.noteList, WAIT).toBe(280);

      // Back to 450 for the restart.
      const again = (await handle.boundingBox())!;
      await page.mouse.move(again.x + 2, again.y + 50);
      await page.mouse.down();
      await page.mouse.move(again.x + 300, again.y + 50, { steps: 5 });
      await page.mouse.up();
      await expect.poll(() => storedWidths()?.noteList, WAIT).toBe(450);
      expect(errors).toEqual([]);
      await page.close();

      setBridge(null);
      await host.stop();
      await serve();

      ({ page, errors } = await openMain());
      await expect.poll(() => paneWidth(page), WAIT).toBe(450);

      // The grid view takes the stored width of three columns; the list view brings back 450.
      await page.click('[data-testid=note-view-menu]');
      await page.click('[data-testid=view-menu] [data-view-mode=thumbnail]');
      await expect.poll(() => paneWidth(page)).toBe(420);
      await page.click('[data-testid=note-view-menu]');
      await page.click('[data-testid=view-menu] [data-view-mode=list]');
      await expect.poll(() => paneWidth(page)).toBe(450);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(90_000),
  );

  it(
    'steps back and forward with Alt+Left and Alt+Right, and keeps typed text through a refresh until the autosave stores it, then makes a new note',
    async () => {
      const { page, errors } = await openMain();
      const shown = () => page.getAttribute('[data-testid=editor-body]', 'data-note-id');
      await page.click(`[data-note-id=${id8(0)}]`);
      await expect.poll(shown, WAIT).toBe(id8(0));
      await page.click(`[data-note-id=${id8(1)}]`);
      await expect.poll(shown, WAIT).toBe(id8(1));
      await page.keyboard.press('Alt+ArrowLeft');
      await expect.poll(shown, WAIT).toBe(id8(0));
      await page.keyboard.press('Alt+ArrowRight');
      await expect.poll(shown, WAIT).toBe(id8(1));
      // The list marks the note of each step as selected.
      expect(await page.getAttribute(`[data-note-id=${id8(1)}]`, 'class')).toContain('is-current');

      // Leaving a note right after typing saves it first; a note never shown before loads its body.
      const editor = page.locator('[data-testid=editor-body] .ProseMirror');
      await page.click(`[data-note-id=${id8(2)}]`);
      await expect.poll(() => editor.textContent(), WAIT).toBe('body 2');
      await editor.click();
      await page.keyboard.press('End');
      await page.keyboard.type(' left');
      await page.click(`[data-note-id=${id8(1)}]`);
      await expect.poll(() => editor.textContent(), WAIT).toBe('body 1');
      expect(
        await guardedCall(nb, () => call('notes_db_load_note_content', { notebookPath: nb, noteId: id8(2) }), { overrideKey: 'plain' }),
      ).toContain('body 2 left');

      // Typed text survives a refresh started at once, and the autosave stores it.
      await expect.poll(() => editor.textContent(), WAIT).toBe('body 1');
      await editor.click();
      await page.keyboard.press('End');
      await page.keyboard.type(' typed');
      await page.click('[data-testid=refresh-notes]');
      await expect.poll(() => editor.textContent()).toBe('body 1 typed');
      await expect
        .poll(
          () => guardedCall(nb, () => call('notes_db_load_note_content', { notebookPath: nb, noteId: id8(1) }), { overrideKey: 'plain' }),
          WAIT,
        )
        .toContain('typed');
      expect(await editor.textContent()).toBe('body 1 typed');

      // A new note is shown at once with its title field focused.
      await page.click(`button[title="${translate('en', 'notelist.new_note_title')}"]`);
      await expect.poll(shown, WAIT).not.toMatch(/^n000000[0-2]$/);
      const made = (await shown())!;
      await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid')), WAIT).toBe('note-title');
      await page.waitForSelector(`[data-note-id="${made}"].is-current`, WAIT);
      // The folio tab of a notebook without folios says where to make one, and the editor is only hidden meanwhile.
      await page.click('[data-testid=tab-folio]');
      expect(await page.textContent('[data-testid=folio-view-empty]')).toBe(translate('en', 'folio.no_folios_create_from_sidebar'));
      expect(await page.isHidden('[data-testid=editor-body]')).toBe(true);
      await page.click('[data-testid=tab-note]');
      expect(await page.isVisible('[data-testid=editor-body] [data-testid=note-title]')).toBe(true);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(90_000),
  );

  it(
    'remembers the notebook and the note opened for the next start',
    async () => {
      const { page, errors } = await openMain();
      const a = id8(0);
      await page.click(`[data-note-id=${a}]`);
      await expect.poll(() => page.getAttribute('[data-testid=editor-body]', 'data-note-id'), WAIT).toBe(a);
      const prefs = () =>
        JSON.parse(readFileSync(join(vault, '.vault-prefs.json'), 'utf8')) as {
          lastActiveNotebookId?: string;
          lastSession?: Record<string, { noteId?: string }>;
        };
      await expect.poll(() => [prefs().lastActiveNotebookId, prefs().lastSession?.NB000001?.noteId], WAIT).toEqual(['NB000001', a]);
      await page.close();

      const next = await openMain();
      await expect.poll(() => next.page.getAttribute('[data-testid=editor-body]', 'data-note-id'), WAIT).toBe(a);
      expect([...errors, ...next.errors]).toEqual([]);
      await next.page.close();
    },
    scaled(90_000),
  );
});
