// The open note through a restore from the trash, in Debian's Chromium over the real
// `quillmar --serve`: a note is open with its text, another is restored beside it from the
// trash view, and back in the notebook the editor still shows the open note's text beside its
// info panel; the text goes on into its row and its content cache, and a page loaded again
// shows it.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { loadLanguage } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { CHROMIUM } from './chromium';
import { createNotebookByClicks } from './sidebarForms';
import { WAIT, scaled } from '../timeouts';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const EDITOR_BODY = '[data-testid=note-editor] [data-testid=note-body]';
const plain = { overrideKey: 'plain' } as const;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the open note through a restore from the trash in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-openrestore-'));
  let ui: BuiltUi | null = null;

  beforeAll(() => loadLanguage('en'));
  afterAll(async () => {
    setBridge(null);
    await ui?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  /** A new note typed in from the list: its title, then its body. */
  async function typeNote(page: Page, title: string, body: string): Promise<string> {
    await page.click('[data-testid=new-note]');
    await page.keyboard.type(title);
    await page.keyboard.press('Enter');
    await page.keyboard.type(body);
    await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain(body);
    return (await page.getAttribute('[data-testid=editor-body]', 'data-note-id'))!;
  }

  it(
    'still shows and keeps the open note after another is restored beside it',
    async () => {
      const vault = join(root, 'vault');
      mkdirSync(vault);
      writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ appLanguage: 'en' }));
      ui = await startBuiltUi({ input: true });
      const { host, context } = ui;
      const bridge = await host.connect('/');
      await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
      await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
      bridge.close();
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.goto(host.url);
      await page.waitForSelector(OPEN, WAIT);
      await createNotebookByClicks(page, 'Work', WAIT);
      const nbId = (JSON.parse(readFileSync(join(vault, 'manifest.json'), 'utf8')) as { order: string[] }).order[0]!;
      const nbPath = join(vault, nbId);
      setBridge(await host.connect('/'));
      await call('grant_fs_scope', { path: root });
      const stored = (noteId: string) =>
        guardedCall(nbPath, () => call('notes_db_load_note_content', { notebookPath: nbPath, noteId }), plain).catch(() => null);
      const cached = (noteId: string) => {
        const file = join(nbPath, 'shard_0001', noteId, '.content_cache');
        return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as { content: string }).content : null;
      };

      const gone = await typeNote(page, 'Gone', 'the text of the one restored');
      const kept = await typeNote(page, 'Kept', 'the text that must stay');
      await expect.poll(() => stored(kept), WAIT).toContain('the text that must stay');
      await page.click(`[data-testid=note-item][data-note-id="${gone}"]`);
      await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain('the one restored');
      const asked = host.nextOutput((l) => typeof l.dialog === 'number');
      await page.keyboard.press('Delete');
      host.send({ dialog: (await asked).dialog, answer: true });
      await expect.poll(() => page.$(`[data-testid=note-item][data-note-id="${gone}"]`), WAIT).toBeNull();

      // The kept note open, its info panel beside it, with a few words more typed.
      await page.click(`[data-testid=note-item][data-note-id="${kept}"]`);
      await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain('the text that must stay');
      if ((await page.getAttribute('[data-testid=toggle-info]', 'aria-pressed')) !== 'true') await page.click('[data-testid=toggle-info]');
      await page.waitForSelector('[data-testid=side-panel] [data-testid=info-panel]:not(.is-blank)', WAIT);
      await page.click(EDITOR_BODY);
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' and grow');

      // The other one back from the trash view, then the notebook again.
      await page.click('[data-testid=sidebar-trash]');
      const row = `[data-testid=trash-item][data-trash-name^="${gone}_"]`;
      await page.waitForSelector(row, WAIT);
      await page.click(row);
      const confirm = host.nextOutput((l) => typeof l.dialog === 'number');
      await page.click(`${row} [data-testid=trash-restore]`);
      host.send({ dialog: (await confirm).dialog, answer: true });
      await expect.poll(() => page.$(row), WAIT).toBeNull();
      await page.click(`[data-notebook-id="${nbId}"]`);
      await page.waitForSelector(`[data-testid=note-item][data-note-id="${gone}"]`, WAIT);

      await expect.poll(() => page.getAttribute('[data-testid=editor-body]', 'data-note-id'), WAIT).toBe(kept);
      await page.waitForSelector('[data-testid=side-panel] [data-testid=info-panel]:not(.is-blank)', WAIT);
      await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain('the text that must stay and grow');
      expect(await page.$('[data-testid=editor-empty]')).toBeNull();
      await expect.poll(() => stored(kept), WAIT).toContain('the text that must stay and grow');
      await expect.poll(() => cached(kept), WAIT).toContain('the text that must stay and grow');

      // A page loaded again (the cache read before the row) opens the note with its text.
      await page.reload();
      await page.waitForSelector(OPEN, WAIT);
      await page.click(`[data-notebook-id="${nbId}"]`);
      await page.click(`[data-testid=note-item][data-note-id="${kept}"]`);
      await expect.poll(() => page.textContent(EDITOR_BODY), WAIT).toContain('the text that must stay and grow');
      expect(errors).toEqual([]);
    },
    scaled(180_000),
  );
});
