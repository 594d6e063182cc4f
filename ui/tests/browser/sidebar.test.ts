// The sidebar as a person uses it, in Debian's Chromium over the real `quillmar --serve`:
// a notebook made with "+" that is there again after a reload, a folio made from the
// notebook's menu, two notes dropped on it, the folio trashed and brought back from the
// toast, a tag renamed over three bodies, and the collapsed layout's activity bar; in
// English and in Japanese.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { notesDbLoadFolios, notesDbLoadNoteContent, notesDbLoadNoteMeta } from '../../client/commands';
import { notesDbLoadAllMeta, notesDbUpdateNoteinfoField } from '../../client/commandWrappers';
import { flushMetaIndex, recordMetaIndexField } from '../../client/indexFiles';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM, answerPageDialog, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the sidebar in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-sidebar-'));
  let outDir = '';
  let host: ServeHandle;
  let context: BrowserContext;
  let profiles = 0;

  async function openPage(): Promise<{ page: Page; errors: string[] }> {
    context = await launchChromium(join(root, `profile-${profiles++}`));
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    if (process.env.SIDEBAR_DEBUG) page.on('console', (m) => console.log('[page]', m.text()));
    await page.goto(host.url);
    return { page, errors };
  }
  const nextDialog = () => host.nextOutput((l) => typeof l.dialog === 'number');
  const answer = (dialog: Record<string, unknown>, value: unknown) => host.send({ dialog: dialog.dialog, answer: value });
  async function stop(): Promise<void> {
    setBridge(null);
    await context?.close();
    await host?.stop();
  }
  /** A pointer drag from one element to another, in small steps as a hand moves. */
  async function drag(page: Page, from: string, to: string): Promise<void> {
    const a = (await page.locator(from).boundingBox())!;
    const b = (await page.locator(to).boundingBox())!;
    await page.mouse.move(a.x + 20, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(a.x + 40, a.y + a.height / 2 + 10, { steps: 4 });
    await page.mouse.move(b.x + 20, b.y + b.height / 2, { steps: 8 });
    await page.mouse.up();
  }
  async function newNote(page: Page, title: string, body: string): Promise<void> {
    await page.click('[data-testid=new-note]');
    await page.keyboard.type(title);
    await page.keyboard.press('Enter');
    await page.keyboard.type(body);
    await expect.poll(() => page.textContent('[data-testid=note-body]'), WAIT).toContain(body.replace(/`/g, ''));
  }
  const plain = { overrideKey: 'plain' } as const;
  const opened = (nbPath: string) => call('notes_db_open', { notebookPath: nbPath }).catch(() => undefined);
  const noteMeta = async (nbPath: string, noteId: string) => (
    await opened(nbPath),
    (await notesDbLoadNoteMeta(nbPath, { noteId }, plain))!
  );
  const noteBody = async (nbPath: string, noteId: string) => (
    await opened(nbPath),
    (await notesDbLoadNoteContent(nbPath, { noteId }, plain)) ?? ''
  );

  beforeAll(async () => {
    for (const code of ['en', 'ja'] as const) await loadLanguage(code);
    outDir = await builtUiDir();
  }, scaled(120_000));
  afterAll(async () => {
    await stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'makes "Work", folio "A" with two notes dropped on it, trashes and restores it, and renames a tag in the bodies',
    async () => {
      const dataDir = join(root, 'data');
      const vault = join(root, 'vault');
      mkdirSync(vault);
      host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', dataDir] });
      // The test's own connection, made before the page (see sideBridge).
      setBridge(await sideBridge(host));
      await call('grant_fs_scope', { path: root });
      const { page, errors } = await openPage();
      await page.click('[data-testid=vault-select-folder]');
      answer(await nextDialog(), vault);
      await page.waitForSelector(OPEN, WAIT);

      await page.click('[data-testid=notebook-create]');
      await page.keyboard.type('Work');
      await page.click('[data-testid=notebook-create-submit]');
      await page.waitForSelector('[data-testid=notebook-item][aria-selected=true]', WAIT);
      const id = (readJson(join(vault, 'manifest.json')).order as string[])[0]!;
      const nbPath = join(vault, id);
      const info = readJson(join(nbPath, '.notebookinfo'));
      expect(info).toMatchObject({
        id,
        name: 'Work',
        emoji: '📓',
        coverColor: '#4a9eff',
        theme: 'default',
        pinnedNoteIds: [],
        facetDefinitions: [],
      });
      expect(info.persistentId).toMatch(UUID);
      await newNote(page, 'First', 'the first note');
      // The reload comes once the note is stored: a page that goes away keeps no unsaved typing.
      const firstId = (await page.getAttribute('[data-testid=note-item]', 'data-note-id'))!;
      await expect.poll(async () => (await noteMeta(nbPath, firstId)).title, WAIT).toBe('First');
      await expect.poll(() => noteBody(nbPath, firstId), WAIT).toContain('the first note');
      await page.reload();
      await page.waitForSelector(`[data-notebook-id="${id}"][aria-selected=true]`, WAIT);
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (r) => r.length), WAIT).toBe(1);
      expect(await page.textContent(`[data-notebook-id="${id}"] [data-testid=notebook-name]`)).toBe('Work');

      // The sidebar's search button opens the search over every notebook; Escape closes it, and
      // Enter opens the highlighted note.
      expect(await page.getAttribute('[data-testid=sidebar-search]', 'aria-label')).toBe(translate('en', 'search.placeholder'));
      await page.click('[data-testid=sidebar-search]');
      await page.waitForSelector('[data-testid=global-search-input]:focus', WAIT);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=global-search]', { state: 'detached', ...WAIT });
      await page.click('[data-testid=sidebar-search]');
      await page.waitForSelector('[data-testid=global-search-input]:focus', WAIT);
      await page.keyboard.type('first note');
      await expect
        .poll(() => page.$$eval('[data-testid=global-search-result]', (r) => r.map((x) => x.textContent ?? '')), WAIT)
        .toEqual([expect.stringContaining('First')]);
      await shot(page, 'global-search-en');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid=global-search]', { state: 'detached', ...WAIT });
      expect(await page.getAttribute('[data-testid=note-item][aria-current=true]', 'data-note-id')).toBe(firstId);

      // Folio "A" from the notebook's menu: the dialog starts with the yellow tab.
      await page.click(`[data-notebook-id="${id}"]`, { button: 'right' });
      await shot(page, 'notebook-menu-en');
      // A menu as wide as its entries, opened where the click was, not stretched across the window.
      const menuBox = (await page.locator('[data-testid=sidebar-menu]').boundingBox())!;
      expect(menuBox.width).toBeLessThan(400);
      await page.click('[data-testid=menu-create-folio]');
      await page.waitForSelector('[data-testid=folio-dialog]');
      expect(await page.getAttribute('[data-testid=folio-color][data-color="#F59E0B"]', 'aria-checked')).toBe('true');
      expect(await page.$$eval('[data-testid=folio-color]', (b) => b.map((x) => x.getAttribute('data-color')))).toEqual([
        '',
        '#F59E0B',
        '#F97316',
        '#EF4444',
        '#EC4899',
        '#8B5CF6',
        '#3B82F6',
        '#06B6D4',
        '#22C55E',
      ]);
      await page.keyboard.type('A');
      await shot(page, 'folio-dialog-en');
      await page.click('[data-testid=folio-dialog-save]');
      await page.waitForSelector('[data-testid=folio-item]', WAIT);
      const folioId = (await page.getAttribute('[data-testid=folio-item]', 'data-folio-id'))!;
      await expect
        .poll(
          () =>
            existsSync(join(nbPath, '.folioindex')) ? (readJson(join(nbPath, '.folioindex')).folios as Record<string, unknown>[]) : [],
          WAIT,
        )
        .toEqual([expect.objectContaining({ id: folioId, name: 'A', color: '#F59E0B' })]);

      // Two more notes: one carries tags in its body; both are dropped on the folio.
      await newNote(page, 'Tagged', '#foo。 #foobar ');
      // Inline code through the editor's toolbar; its hashtag must stay.
      await page.click('.qm-editor-toolbar [data-action=inlineCode]');
      await page.keyboard.type('#foo');
      await page.click('.qm-editor-toolbar [data-action=inlineCode]');
      await page.keyboard.type(' end');
      const rows = () => page.$$eval('[data-testid=note-item]', (r) => r.map((x) => x.getAttribute('data-note-id')!));
      // The ids as read in the poll that saw both rows: a second read may catch the list redrawing.
      let listed: string[] = [];
      await expect.poll(async () => (listed = (await rows()).filter((id) => id)).length, WAIT).toBe(2);
      const [tagged, first] = listed;
      // Dropped once its body is stored.
      await expect.poll(() => noteBody(nbPath, tagged!), WAIT).toContain('<code>#foo</code>');
      for (const noteId of [tagged!, first!]) {
        await drag(page, `[data-testid=note-item][data-note-id="${noteId}"]`, `[data-testid=folio-item][data-folio-id="${folioId}"]`);
        await expect.poll(async () => (await noteMeta(nbPath, noteId)).member_folio_ids, WAIT).toBe(JSON.stringify([folioId]));
      }
      await shot(page, 'folio-with-notes-en');
      expect(await page.textContent('[data-testid=sidebar]')).not.toMatch(/[\u3040-\u30ff\u4e00-\u9fff]/);

      // Trashed from its menu, then brought back from the toast.
      page.once('dialog', () => undefined);
      await page.click(`[data-testid=folio-item][data-folio-id="${folioId}"]`, { button: 'right' });
      await page.click('[data-testid=menu-delete-folio]');
      const ask = await answerPageDialog(page, true);
      expect(ask).toMatchObject({
        title: 'Quillmar',
        message: translate('en', 'sidebar.delete_folio_confirm', { name: 'A' }),
        warning: false,
      });
      await page.waitForSelector('[data-testid=folio-undo-toast]', WAIT);
      expect(await page.textContent('[data-testid=folio-undo-toast]')).toContain(translate('en', 'folio.undo_toast', { name: 'A' }));
      expect(await page.$('[data-testid=folio-item]')).toBeNull();
      await shot(page, 'undo-toast-en');
      await page.click('[data-testid=folio-undo-action]');
      await page.waitForSelector(`[data-testid=folio-item][data-folio-id="${folioId}"]`, WAIT);
      expect(await page.$('[data-testid=folio-undo-toast]')).toBeNull();

      // The tag "foo" renamed "bar" in the manager: "#foo。" changes, "#foobar" and code do not.
      // The note carries the tag "foo" (the editor adds a typed hashtag only once it is confirmed),
      // written as the program writes a tag: in the row and in the notebook's meta index, which
      // a window brings the rows back to when it opens the notebook.
      await notesDbUpdateNoteinfoField(nbPath, tagged!, 'tags', JSON.stringify(['foo']), plain);
      recordMetaIndexField(nbPath, false, { noteId: tagged!, field: 'tags', value: JSON.stringify(['foo']) });
      await flushMetaIndex(nbPath);
      await page.reload();
      await page.waitForSelector('[data-testid=tags-section-open]', WAIT);
      await page.click('[data-testid=tags-section-open]');
      await shot(page, 'tags-open-en');
      await page.waitForSelector('[data-testid=tag-manager-row][data-tag="foo"]', WAIT);
      await shot(page, 'tag-manager-en');
      await page.click('[data-testid=tag-manager-row][data-tag="foo"] [data-testid=tag-rename]');
      await page.fill('[data-testid=tag-rename-input]', 'bar');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid=tag-manager-row][data-tag="bar"]', WAIT);
      await expect.poll(() => noteBody(nbPath, tagged!), WAIT).toMatch(/#bar。/);
      const after = await noteBody(nbPath, tagged!);
      expect(after).toContain('#foobar');
      expect(after).toContain('<code>#foo</code>');
      await expect.poll(async () => JSON.parse(String((await noteMeta(nbPath, tagged!)).tags)), WAIT).toEqual(['bar']);
      await page.keyboard.press('Escape');

      // Folio "A" copied into a second notebook: the folio and copies of its two notes arrive.
      await page.click('[data-testid=notebook-create]');
      await page.keyboard.type('Second');
      await page.click('[data-testid=notebook-create-submit]');
      await expect.poll(async () => (readJson(join(vault, 'manifest.json')).order as string[]).length, WAIT).toBe(2);
      const second = (readJson(join(vault, 'manifest.json')).order as string[]).find((x) => x !== id)!;
      await page.click(`[data-notebook-id="${id}"]`);
      await page.waitForSelector(`[data-testid=folio-item][data-folio-id="${folioId}"]`, WAIT);
      await page.click(`[data-testid=folio-item][data-folio-id="${folioId}"]`, { button: 'right' });
      await page.click('[data-testid=menu-copy-folio]');
      await page.waitForSelector('[data-testid=copy-folio-dialog]');
      expect(await page.isDisabled('[data-testid=copy-folio-execute]')).toBe(true);
      await page.selectOption('[data-testid=copy-folio-dest]', second);
      await shot(page, 'copy-folio-en');
      await page.click('[data-testid=copy-folio-execute]');
      await expect.poll(() => page.$('[data-testid=copy-folio-dialog]'), WAIT).toBeNull();
      const destPath = join(vault, second);
      await opened(destPath);
      const destFolios = await notesDbLoadFolios(destPath, plain);
      expect(destFolios.map((r) => [r.name, r.color])).toEqual([['A', '#F59E0B']]);
      const copies = await notesDbLoadAllMeta(destPath, plain);
      expect(copies.map((m) => m.title).sort()).toEqual(['First', 'Tagged']);
      for (const c of copies) expect(c.member_folio_ids).toBe(JSON.stringify([destFolios[0]!.id]));
      const originals = await notesDbLoadAllMeta(nbPath, plain);
      for (const c of copies) expect(c.created_at).toBe(originals.find((o) => o.title === c.title)!.created_at);
      expect(await page.textContent('[data-testid=sidebar]')).not.toMatch(/[\u3040-\u30ff\u4e00-\u9fff]/);
      expect(await page.$('[data-testid=error-banner]')).toBeNull();
      expect(errors).toEqual([]);
      await stop();
    },
    scaled(180_000),
  );

  it(
    'shows the collapsed layout as a 48-pixel bar whose notebooks panel opens and closes, in Japanese',
    async () => {
      const dataDir = join(root, 'data-ja');
      const vault = join(root, 'vault-ja');
      mkdirSync(vault);
      writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ appLanguage: 'ja' }));
      host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', dataDir] });
      const bridge = await host.connect('/');
      for (const [key, value] of [
        ['vaultPath', vault],
        ['sidebarLayout', 'collapsed'],
        ['appLanguage', 'ja'],
      ] as const)
        await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key, value });
      await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
      bridge.close();
      const { page, errors } = await openPage();
      await page.waitForSelector(OPEN, WAIT);
      await page.click('[data-testid=notebook-create]');
      await page.keyboard.type('仕事');
      await page.click('[data-testid=notebook-create-submit]');
      await page.waitForSelector('[data-testid=notebook-item][aria-selected=true]', WAIT);

      await page.click('[data-testid=sidebar-collapse]');
      await page.waitForSelector('[data-testid=activity-bar]', WAIT);
      expect(await page.$('[data-testid=sidebar]')).toBeNull();
      expect((await page.locator('[data-testid=activity-bar]').boundingBox())!.width).toBe(48);
      for (const [testId, key] of [
        ['sidebar-expand', 'sidebar.expand'],
        ['activity-notebooks', 'sidebar.notebooks'],
        ['activity-tags', 'sidebar.tags'],
        ['activity-facets', 'sidebar.facets'],
        ['activity-trash', 'sidebar.trash'],
      ] as const)
        expect(await page.getAttribute(`[data-testid=${testId}]`, 'aria-label')).toBe(translate('ja', key));
      expect(await page.getAttribute('[data-testid=encryption-state]', 'aria-label')).toBe(translate('ja', 'sidebar.plaintext_mode'));

      // The tags and facets buttons open their managers, in Japanese; Escape closes them.
      for (const [button, manager, title] of [
        ['activity-tags', 'tag-manager', 'tags.manager_title'],
        ['activity-facets', 'facet-manager', 'facets.title'],
      ] as const) {
        await page.click(`[data-testid=${button}]`);
        await page.waitForSelector(`[data-testid=${manager}]`, WAIT);
        expect(await page.textContent(`[data-testid=${manager}] h2`)).toBe(translate('ja', title));
        await shot(page, `${manager}-from-bar-ja`);
        await page.keyboard.press('Escape');
        await expect.poll(() => page.$(`[data-testid=${manager}]`), WAIT).toBeNull();
        // Its close button, named for a screen reader, closes it too.
        await page.click(`[data-testid=${button}]`);
        expect(await page.getAttribute(`[data-testid=${manager}-close]`, 'aria-label')).toBe(translate('ja', 'common.close'));
        await page.click(`[data-testid=${manager}-close]`);
        await expect.poll(() => page.$(`[data-testid=${manager}]`), WAIT).toBeNull();
      }

      // The panel: opened by its button, closed by Escape and by a press in the main view.
      await page.click('[data-testid=activity-notebooks]');
      await page.waitForSelector('[data-testid=activity-panel] [data-testid=notebook-item]', WAIT);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await shot(page, 'activity-panel-ja');
      expect(await page.textContent('[data-testid=activity-panel] [data-testid=notebooks-toggle]')).toBe(
        translate('ja', 'sidebar.notebooks'),
      );
      await page.mouse.click(10, 700);
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$('[data-testid=activity-panel]'), WAIT).toBeNull();
      await page.click('[data-testid=activity-notebooks]');
      await page.waitForSelector('[data-testid=activity-panel]', WAIT);
      await page.mouse.click(900, 400);
      await expect.poll(() => page.$('[data-testid=activity-panel]'), WAIT).toBeNull();

      // A folio made from the panel's notebook menu, in Japanese.
      await page.click('[data-testid=activity-notebooks]');
      await page.click('[data-testid=activity-panel] [data-testid=notebook-item]', { button: 'right' });
      expect(await page.textContent('[data-testid=menu-create-folio]')).toBe(translate('ja', 'sidebar.create_folio'));
      await page.click('[data-testid=menu-create-folio]');
      await page.keyboard.type('案件');
      await shot(page, 'folio-dialog-ja');
      await page.click('[data-testid=folio-dialog-save]');
      await page.waitForSelector('[data-testid=activity-panel] [data-testid=folio-item]', WAIT);
      await shot(page, 'activity-panel-folio-ja');
      await page.click('[data-testid=sidebar-expand]');
      await page.waitForSelector('[data-testid=sidebar] [data-testid=folio-item]', WAIT);
      await shot(page, 'sidebar-ja');
      expect(errors).toEqual([]);
      await stop();
    },
    scaled(120_000),
  );
});
