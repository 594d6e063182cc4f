// The first journey of a new user in Debian's Chromium over the real `quillmar --serve`:
// choose a vault, make the notebook "Journal" from the sidebar, three notes typed at once
// after "+", close the window within a second of typing, start again and find it all. Also
// the ways out of a vault that cannot be read, and a long title that must not stay behind.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, rememberVault as rememberSavedVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium, pageDialogText } from './chromium';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
// Screenshots for a person to look at, written only when asked for.
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the first journey in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-journey-'));
  let outDir = '';
  let host: ServeHandle;
  let context: BrowserContext;
  let profiles = 0;

  // A program with its own data folder, kept across its restarts; its input stays open.
  async function serve(dataDir: string): Promise<void> {
    host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', dataDir] });
  }
  async function stop(): Promise<void> {
    setBridge(null);
    await context?.close();
    await host?.stop();
  }
  async function openPage(): Promise<{ page: Page; errors: string[] }> {
    context = await launchChromium(join(root, `profile-${profiles++}`));
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // Whether the set-up screen ever showed, however briefly.
    await page.addInitScript(() => {
      new MutationObserver(() => {
        if (document.querySelector('[data-testid=vault-first-run]')) (window as unknown as { sawFirstRun: boolean }).sawFirstRun = true;
      }).observe(document, { subtree: true, childList: true });
    });
    await page.goto(host.url);
    return { page, errors };
  }
  const nextDialog = () => host.nextOutput((l) => typeof l.dialog === 'number');
  const answer = (dialog: Record<string, unknown>, value: unknown) => host.send({ dialog: dialog.dialog, answer: value });
  const rememberVault = (path: string) => rememberSavedVault(host, path);
  const titles = (page: Page) =>
    page.$$eval('[data-testid=note-item] .qm-note-title', (rows) => rows.map((r) => r.textContent?.trim() ?? ''));
  const bannerText = async (page: Page) => (await page.$('[data-testid=error-banner]'))?.textContent() ?? null;

  beforeAll(async () => {
    for (const code of ['en', 'ja'] as const) await loadLanguage(code);
    outDir = await builtUiDir();
  }, scaled(120_000));
  afterAll(async () => {
    await stop();
    // A browser that a failed test left running may still be writing its profile.
    rmSync(root, { recursive: true, force: true, maxRetries: 5 });
  });

  it(
    'makes "Journal" from the sidebar, keeps three notes typed at once, and saves what was typed just before the close',
    async () => {
      const dataDir = join(root, 'data-journey');
      const vault = join(root, 'vault');
      mkdirSync(vault);
      await serve(dataDir);
      let { page, errors } = await openPage();

      await page.click('[data-testid=vault-select-folder]');
      answer(await nextDialog(), vault);
      await page.waitForSelector(OPEN, WAIT);

      // The form: name, icon, colour and theme, each a control a screen reader can name.
      await page.click('[data-testid=notebook-create]');
      expect(await page.getAttribute('[data-testid=notebook-create]', 'aria-label')).toBe(translate('en', 'sidebar.create_notebook'));
      expect(await page.isDisabled('[data-testid=notebook-create-submit]')).toBe(true);
      await page.keyboard.type('Journal');
      await page.click('[data-testid=notebook-create-icon][data-emoji="📔"]');
      await page.click('[data-testid=notebook-create-color][data-color="#22C55E"]');
      expect(await page.getAttribute('[data-testid=notebook-create-color][data-color="#22C55E"]', 'aria-label')).toBe(
        translate('en', 'sidebar.color_green'),
      );
      await page.click('[data-testid=notebook-create-theme-default]');
      await shot(page, 'create-form');
      await page.click('[data-testid=notebook-create-submit]');
      await page.waitForSelector('[data-testid=notebook-item][aria-selected=true]', WAIT);
      expect(await page.$('[data-testid=notebook-create-form]')).toBeNull();

      const manifest = readJson(join(vault, 'manifest.json'));
      expect(manifest).toMatchObject({ version: '2', storageBackend: { type: 'local' } });
      const order = manifest.order as string[];
      expect(order).toHaveLength(1);
      const id = order[0]!;
      expect(await page.getAttribute('[data-testid=notebook-item][aria-selected=true]', 'data-notebook-id')).toBe(id);
      expect(await page.textContent(`[data-notebook-id="${id}"] [data-testid=notebook-name]`)).toBe('Journal');
      const info = readJson(join(vault, id, '.notebookinfo'));
      expect(info).toMatchObject({
        id,
        name: 'Journal',
        emoji: '📔',
        coverColor: '#22C55E',
        theme: 'default',
        pinnedNoteIds: [],
        facetDefinitions: [],
      });
      expect(info.persistentId).toMatch(UUID);

      // Three notes, each "+" followed at once by its title, with real keys and no waits.
      const typed = ['Morning pages', 'Shopping list for Saturday', 'Ideas about the garden'];
      for (const title of typed) {
        await page.click('[data-testid=new-note]');
        await page.keyboard.type(title);
      }
      await expect.poll(() => titles(page), WAIT).toEqual([...typed].reverse());
      expect(await page.inputValue('[data-testid=note-title]')).toBe(typed[2]);
      // The last title goes on with the caret after it, and the body takes the next line,
      // typed at a person's pace: the new notebook's database appeared after its folder watch
      // began, so the program reopens it and reads the list again while these keys come in.
      await page.keyboard.press('Enter');
      await page.keyboard.type('the last word is lilac', { delay: 150 });
      // What the person saw typed is what must be kept: the keys are in the editor (a loaded
      // machine can still be handing them over when the typing call returns).
      await expect.poll(() => page.textContent('[data-testid=note-body]'), WAIT).toContain('the last word is lilac');
      await shot(page, 'three-notes');
      expect(await bannerText(page)).toBeNull();
      expect(await page.$('[data-testid=toggle-history].qm-warn')).toBeNull();

      // The title bar's close, well within a second of the last key: the page saves, then the
      // window goes (the program itself runs on until it is stopped).
      host.send({ close: 'main' });
      const asked = page.waitForSelector('[data-testid=page-question]', { timeout: 0 }).then(
        async () => ({ asked: await pageDialogText(page, 'page-question') }),
        () => ({ asked: null }),
      );
      const outcome = await Promise.race([host.nextOutput((l) => l.closed === 'main'), nextDialog(), asked]);
      expect(outcome).toEqual({ closed: 'main' });
      // Nothing reached the new notebook's database before its first build.
      expect(host.stderr()).not.toContain('refused create');
      expect(errors).toEqual([]);
      await stop();

      await serve(dataDir);
      ({ page, errors } = await openPage());
      await page.waitForSelector(`[data-notebook-id="${id}"][aria-selected=true]`, WAIT);
      await expect.poll(() => titles(page), WAIT).toEqual([...typed].reverse());
      await page.click(`[data-testid=note-item]:has-text("${typed[2]}")`);
      await expect.poll(() => page.textContent('[data-testid=note-body]'), WAIT).toContain('the last word is lilac');
      expect(await page.evaluate(() => (window as unknown as { sawFirstRun?: boolean }).sawFirstRun ?? false)).toBe(false);
      expect(errors).toEqual([]);
      await stop();
    },
    scaled(120_000),
  );

  it(
    'offers another folder on every start when the vault cannot be read, in the language chosen there',
    async () => {
      const dataDir = join(root, 'data-unreadable');
      // A vault path that exists but is no folder: it can be neither listed nor written.
      const broken = join(root, 'not-a-folder');
      writeFileSync(broken, 'x');
      await serve(dataDir);
      await rememberVault(broken);
      // The page errors of this first start are not looked at: only those of the next start are.
      let { page } = await openPage();
      await page.waitForSelector('[data-testid=vault-missing]', WAIT);
      expect(await page.textContent('[data-testid=vault-missing-select]')).toBe(translate('en', 'vault_missing.select_folder_btn'));
      await page.selectOption('[data-testid=language-select]', 'ja');
      await expect
        .poll(() => page.textContent('[data-testid=vault-missing-select]'))
        .toBe(translate('ja', 'vault_missing.select_folder_btn'));
      await shot(page, 'unreadable-ja');
      await context.close();
      await host.stop();

      // The next start again shows the way out, in Japanese.
      await serve(dataDir);
      const next = await openPage();
      page = next.page;
      const errors = next.errors;
      await page.waitForSelector('[data-testid=vault-missing]', WAIT);
      await expect
        .poll(() => page.textContent('[data-testid=vault-missing-select]'))
        .toBe(translate('ja', 'vault_missing.select_folder_btn'));
      expect(await page.$('[data-testid=vault-open]')).toBeNull();

      const other = join(root, 'other-vault');
      mkdirSync(other);
      await page.click('[data-testid=vault-missing-select]');
      answer(await nextDialog(), other);
      await page.waitForSelector(OPEN, WAIT);
      expect(await page.getAttribute('[data-testid=notebook-create]', 'aria-label')).toBe(translate('ja', 'sidebar.create_notebook'));
      expect(readJson(join(other, '.vault-prefs.json')).appLanguage).toBe('ja');
      expect(errors).toEqual([]);
      await stop();
    },
    scaled(120_000),
  );

  it(
    'shows the next note with its own title after one whose title is 4,200 characters long',
    async () => {
      const dataDir = join(root, 'data-long');
      const vault = join(root, 'long-vault');
      const nb = join(vault, 'NB000001');
      await serve(dataDir);
      setBridge(await host.connect('/'));
      await call('grant_fs_scope', { path: root });
      const long = 'long title '.repeat(382).slice(0, 4200);
      await seedNotebook(nb, 2, { title: (i) => (i === 0 ? 'To be long' : 'Short one') });
      await call('notes_db_close', { notebookPath: nb });
      writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
      writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
      writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NB000001' }));
      await rememberVault(vault);
      const { page, errors } = await openPage();
      await page.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);

      // The long title pasted in, as a person would: the field grows with it.
      await page.click(`[data-testid=note-item][data-note-id=${id8(0)}]`);
      await expect.poll(() => page.inputValue('[data-testid=note-title]'), WAIT).toBe('To be long');
      await page.fill('[data-testid=note-title]', long);
      expect(await page.$eval('[data-testid=note-title]', (e) => e.getBoundingClientRect().height)).toBeGreaterThan(200);
      // Scrolled down past the long title to its body.
      await page.$eval('[data-testid=editor-body]', (e) => void (e.scrollTop = e.scrollHeight));
      // Both bodies are in once each was open: from here on the field stays between notes.
      for (const [i, want] of [
        [1, 'Short one'],
        [0, long],
        [1, 'Short one'],
      ] as const) {
        await page.click(`[data-testid=note-item][data-note-id=${id8(i)}]`);
        await expect.poll(() => page.inputValue('[data-testid=note-title]'), WAIT).toBe(want);
      }
      const title = (await page.$eval('[data-testid=note-title]', (e) => e.getBoundingClientRect().toJSON())) as DOMRect;
      const toolbar = (await page.$eval('.qm-editor-toolbar', (e) => e.getBoundingClientRect().toJSON())) as DOMRect;
      // One line of title, the toolbar right under it.
      expect(title.height).toBeLessThan(80);
      expect(toolbar.top - title.bottom).toBeLessThan(40);
      expect(title.top).toBeGreaterThanOrEqual(0);
      await shot(page, 'after-long-title');
      expect(errors).toEqual([]);
      await stop();
    },
    scaled(120_000),
  );
});
