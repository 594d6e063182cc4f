// Tags, links between notes, a source draft through a lock and an exit during an image write,
// in the main window in Debian's Chromium over the real `quillmar --serve`: a hashtag typed in
// a body and confirmed from the list under the caret becomes a tag of the note (its row, the
// information panel and the sidebar show it), the sidebar filters by it and its manager
// renames it; a click on a link to another note opens that note. Screenshots are kept in
// test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { notesDbLoadNoteContentRev } from '../../client/commands';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { RED_PNG, seedEncryptedNotebook } from '../encryptedFixture';
import { CHROMIUM, launchChromium, pageDialogText } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { artifactsDir } from '../artifacts';
import { builtUiDir } from './uiBuild';

const SHOTS = artifactsDir('screenshots');
const PLAIN = 'NBTAGS01';
const SECRET = 'NBTAGS02';
const PID = 'pid-tags-journey';
const MAIN_BODY = '[data-testid=editor-body] [data-testid=note-body] [contenteditable=true]';

type Exposed = {
  quillmarStore: {
    getState(): {
      notes: { id: string; notebookId: string; tags: string[]; path: string; title: string; content: string; isEncrypted: boolean }[];
      selectedNoteId: string | null;
      [k: string]: unknown;
    };
  };
  quillmarLockNotebook(id: string): Promise<string>;
};

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('tags and links in the main window in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-tags-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const plain = join(vault, PLAIN);
  let host: ServeHandle;
  let context: BrowserContext;
  const failures: string[] = [];

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await loadLanguage('en');
    const ui = resolve(import.meta.dirname, '../..');
    const input = { main: resolve(ui, 'tests/browser/unlockPage/index.html') };
    outDir = await builtUiDir({ pages: input });
    host = await startServe({ uiDir: outDir, input: true });
    const bridge = await sideBridge(host);
    setBridge(bridge);
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    // Note B links to note A; note C to a note that does not exist.
    await seedNotebook(plain, 3, {
      title: (i) => `Note ${'ABC'[i]}`,
      content: (i) =>
        i === 0
          ? '<p>body 0</p>'
          : `<p>body ${i} <a target="_blank" rel="noopener noreferrer nofollow" class="text-vault-accent underline cursor-pointer" href="quillmar://note/${PID}/${i === 1 ? id8(0) : 'GONE0001'}">link ${i}</a> end</p>`,
    });
    await call('notes_db_close', { notebookPath: plain });
    writeFileSync(join(plain, '.notebookinfo'), JSON.stringify({ id: PLAIN, name: 'Book', persistentId: PID }));
    await seedEncryptedNotebook(vault, SECRET, { maskName: 'Locked Book', name: 'Secret Book' }, [{ id: 'SECTAG01', title: 'Sealed' }]);
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [PLAIN, SECRET] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: PLAIN, appLanguage: 'en' }));
    await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
    await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  async function openMain(): Promise<Page> {
    const page = await context.newPage();
    page.on('pageerror', (e) => failures.push(String(e)));
    await page.goto(host.url);
    await page.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
    return page;
  }

  const storedTags = async (noteId: string) => {
    return JSON.parse(
      String(await guardedCall(plain, () => call('notes_db_load_note_tags', { notebookPath: plain, noteId }), { overrideKey: 'plain' })),
    ) as string[];
  };
  const storedBody = async (noteId: string) => {
    return (await guardedCall(plain, () => notesDbLoadNoteContentRev(plain, { noteId }), { overrideKey: 'plain' }))?.content ?? '';
  };
  const tagsInStore = (page: Page, noteId: string) =>
    page.evaluate((id) => (window as unknown as Exposed).quillmarStore.getState().notes.find((n) => n.id === id)?.tags ?? null, noteId);
  const listed = (page: Page) =>
    page.$$eval('[data-testid=note-list-pane] [data-note-id]', (els) => els.map((e) => e.getAttribute('data-note-id')));

  it(
    'confirms a typed hashtag from the list under the caret, shows it, filters by it, renames it, and follows links between notes',
    async () => {
      const main = await openMain();
      await main.click(`[data-note-id=${id8(0)}]`);
      await main.waitForSelector(`${MAIN_BODY} >> text=body 0`, WAIT);
      await main.click(`${MAIN_BODY} p`);
      await main.keyboard.press('End');
      await main.keyboard.type(' #travel');
      const list = main.locator('[data-testid=tag-suggest]');
      await list.waitFor(WAIT);
      // The list hangs just under the caret.
      const caret = await main.evaluate(() => {
        const r = window.getSelection()!.getRangeAt(0).getBoundingClientRect();
        return { left: r.left, bottom: r.bottom };
      });
      const box = (await list.boundingBox())!;
      expect(box.y - caret.bottom).toBeGreaterThanOrEqual(0);
      expect(box.y - caret.bottom).toBeLessThan(12);
      expect(Math.abs(box.x - caret.left)).toBeLessThan(4);
      expect(await list.locator('[role=option]').last().textContent()).toBe(translate('en', 'editor.tag.create_new', { tag: 'travel' }));
      await main.screenshot({ path: join(SHOTS, 'tag-suggestion-browser-en.png') });
      await main.keyboard.press('Enter');
      await list.waitFor({ state: 'detached', ...WAIT });

      // The note has the tag: in the store, in its row, in the information panel and the sidebar.
      await expect.poll(() => tagsInStore(main, id8(0)), WAIT).toEqual(['travel']);
      await expect.poll(() => storedTags(id8(0)), WAIT).toEqual(['travel']);
      await expect.poll(() => main.textContent(`${MAIN_BODY} .hashtag`), WAIT).toBe('#travel');
      if ((await main.getAttribute('[data-testid=info-rail-tags]', 'aria-pressed')) !== 'true')
        await main.click('[data-testid=info-rail-tags]');
      await expect.poll(() => main.textContent('[data-testid=info-section-tags]'), WAIT).toContain('#travel');
      await main.click('[data-testid=tags-section] .qm-sb-chevron');
      const tagItem = main.locator('[data-testid=tag-item]', { hasText: 'travel' });
      await tagItem.waitFor(WAIT);
      expect(await tagItem.textContent()).toBe('#travel1');

      // The sidebar's tag filters the list to the notes carrying it; chosen again, it clears.
      await tagItem.click();
      await expect.poll(() => listed(main), WAIT).toEqual([id8(0)]);
      await tagItem.click();
      await expect.poll(async () => (await listed(main)).length, WAIT).toBe(3);

      // Renamed in the tag manager: the list, the row and the hashtag in the body follow.
      await main.click('[data-testid=tags-section-open]');
      await main.click('[data-testid=tag-manager-row][data-tag=travel] [data-testid=tag-rename]');
      await main.fill('[data-testid=tag-rename-input]', 'trip');
      await main.keyboard.press('Enter');
      await expect.poll(() => storedTags(id8(0)), WAIT).toEqual(['trip']);
      await expect.poll(() => storedBody(id8(0)), WAIT).toContain('#trip');
      await main.keyboard.press('Escape');

      // A link to a note opens that note; one to a note that is not there says so.
      await main.click(`[data-note-id=${id8(1)}]`);
      await main.waitForSelector(`${MAIN_BODY} >> text=body 1`, WAIT);
      await main.click(`${MAIN_BODY} a >> text=link 1`);
      await expect.poll(() => main.getAttribute('[data-testid=editor-body]', 'data-note-id'), WAIT).toBe(id8(0));
      await main.click(`[data-note-id=${id8(2)}]`);
      await main.waitForSelector(`${MAIN_BODY} >> text=body 2`, WAIT);
      // The window's own notice says so (never the web view's alert); its button closes it.
      await main.click(`${MAIN_BODY} a >> text=link 2`, { noWaitAfter: true });
      await main.waitForSelector('[data-testid=page-notice]', WAIT);
      expect(await pageDialogText(main, 'page-notice')).toBe(translate('en', 'app.notelink_not_found'));
      await main.click('[data-testid=page-notice-ok]');
      await main.waitForSelector('[data-testid=page-notice]', { state: 'detached', ...WAIT });
      expect(await main.getAttribute('[data-testid=editor-body]', 'data-note-id')).toBe(id8(2));
      expect(failures).toEqual([]);
      await main.close();
    },
    scaled(120_000),
  );

  it(
    'keeps a source-mode draft through a lock of its notebook, and keeps an image written while the window exits',
    async () => {
      const main = await openMain();
      // A click on the locked notebook's row opens its unlock dialog; a lock made while the
      // notebook is shown leaves its page, whose button opens it.
      const unlock = async (fromPage: boolean) => {
        if (fromPage) await main.click('[data-testid=notebook-locked]');
        await main.waitForSelector('[data-testid=unlock-dialog]', WAIT);
        await main.fill('[data-testid=unlock-password]', 'right-pw');
        await main.click('[data-testid=unlock-submit]');
        await main.waitForSelector('[data-testid=unlock-dialog]', { state: 'detached', ...WAIT });
      };
      await main.click(`[data-testid=notebook-item][data-notebook-id=${SECRET}]`);
      await unlock(false);
      await main.click('[data-note-id=SECTAG01]', WAIT);
      await main.waitForSelector(`${MAIN_BODY} >> text=Sealed body`, WAIT);
      // A draft in the HTML source, never applied by hand, when the notebook is locked.
      await main.click('[data-testid=editor-body] [data-action=htmlEdit]');
      await main.fill('[data-testid=note-source]', '<p>Sealed body rewritten in source</p>');
      expect(await main.evaluate((id) => (window as unknown as Exposed).quillmarLockNotebook(id), SECRET)).toBe('locked');
      await main.waitForSelector('[data-testid=notebook-locked]', WAIT);
      await unlock(true);
      await main.click('[data-note-id=SECTAG01]', WAIT);
      await expect.poll(() => main.textContent(MAIN_BODY).catch(() => ''), WAIT).toContain('Sealed body rewritten in source');

      // An image stored in the note as the window is asked to close: the exit waits for it.
      const folder = await main.evaluate(
        () => (window as unknown as Exposed).quillmarStore.getState().notes.find((n) => n.id === 'SECTAG01')!.path,
      );
      const listFiles = () =>
        existsSync(join(folder, '._data')) ? readdirSync(join(folder, '._data')).filter((n) => n.startsWith('resources')) : [];
      expect(listFiles()).toEqual([]);
      await main.evaluate((png) => {
        const s = (window as unknown as Exposed).quillmarStore.getState();
        const note = s.notes.find((n) => n.id === 'SECTAG01')!;
        const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
        void (s.storeImageInEncryptedNote as (n: unknown, b: Uint8Array, m: string) => Promise<unknown>)(note, bytes, 'image/png');
      }, RED_PNG);
      host.send({ close: 'main' });
      expect(await host.nextOutput((l) => l.closed === 'main')).toEqual({ closed: 'main' });
      expect(listFiles().length).toBeGreaterThan(0);
      expect(failures).toEqual([]);
      await main.close();
    },
    scaled(180_000),
  );
});
