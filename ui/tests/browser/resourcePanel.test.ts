// The resource panel in Debian's Chromium over the real `quillmar --serve`: the highlight
// while files are dragged over a plain note's resource tab in the main window, files and a
// folder dropped from the desktop onto it, the same drop repeated at once, a cover, a move
// that rewrites the body and a delete; on an unlocked encrypted note, a damaged list put back
// from its backup through the menu of an empty place, and a dropped image with its thumbnail,
// set as cover, trashed and restored. Screenshots in English and Japanese are kept when asked for.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call, guardedDbCall } from '../../client/invoke';
import { notesDbLoadNoteContent, notesDbLoadNoteMeta } from '../../client/commands';
import { installNotesDbSessions, notesDbOpen, registerNotesDbKeyProvider } from '../../client/sessions';
import { readEncryptedNoteResources, saveEncryptedNoteResources } from '../../storage/resourceList';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, pageDialogText } from './chromium';
import { sideBridge } from './testSessions';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { PANEL_PAGE, openEncryptedPanel } from './resourcePanelHarness';
import { WAIT, scaled } from '../timeouts';

const POLL = { timeout: scaled(15_000) };
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));
const JAPANESE = /[\u3040-\u30ff\u3400-\u9fff]/;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the resource panel in chromium', () => {
  let ui: BuiltUi;
  let dir: string;

  beforeAll(async () => {
    for (const code of ['en', 'ja'] as const) await loadLanguage(code);
    dir = mkdtempSync(join(tmpdir(), 'quillmar-res-panel-'));
    ui = await startBuiltUi({ pages: { main: 'index.html', resourcePanel: PANEL_PAGE }, input: true });
    setBridge(await sideBridge(ui.host));
    await call('grant_fs_scope', { path: dir });
    installNotesDbSessions();
  }, scaled(180_000));
  afterAll(async () => {
    registerNotesDbKeyProvider(null);
    setBridge(null);
    await ui?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const host = () => ui.host;
  const drop = async (page: Page, paths: string[]) => {
    const box = (await page.locator('[data-testid=resource-panel]').boundingBox())!;
    ui.host.send({ drop: { window: 'main', paths, x: box.x + box.width / 2, y: box.y + box.height / 2 } });
  };
  const names = (page: Page) =>
    page.$$eval('[data-testid=resource-item]', (items) =>
      items.map((i) => `${i.getAttribute('data-kind')}:${i.getAttribute('data-name')}`),
    );
  const menuOn = async (page: Page, name: string) => {
    await page.locator(`[data-testid=resource-item][data-name="${name}"]`).click({ button: 'right' });
    await page.waitForSelector('[data-testid=resource-menu]');
  };

  it(
    'a plain note: a drop lands in resources/, a repeat adds nothing, the cover is set, a move rewrites the body, a delete removes the file, a reset of the order and a menu delete ask first',
    async () => {
      const vault = join(dir, 'vault');
      const nb = join(vault, 'NBPLAIN1');
      mkdirSync(vault, { recursive: true });
      registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
      await seedNotebook(nb, 1, { title: () => 'Holiday', content: () => '<p>see</p><p><img src="resources/a.png"></p>' });
      await call('notes_db_close', { notebookPath: nb });
      writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NBPLAIN1', name: 'Plain' }));
      writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NBPLAIN1'] }));
      const prefs = (lang: string) =>
        writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NBPLAIN1', appLanguage: lang }));
      prefs('en');
      const settings = await ui.host.connect('/');
      await settings.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: vault });
      await settings.invoke('plugin:store|save', { path: 'vault-settings.json' });
      settings.close();

      const src = join(dir, 'plain-src');
      mkdirSync(join(src, 'x', 'empty'), { recursive: true });
      writeFileSync(join(src, 'a.png'), PNG);
      writeFileSync(join(src, 'b.txt'), 'notes');
      const page = await ui.context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.setViewportSize({ width: 1280, height: 800 });
      // The page's clock runs as the real one, except while the test holds it (the repeated drop).
      await page.clock.install();
      await page.goto(ui.host.url);
      await page
        .locator(`[data-note-id=${id8(0)}]`)
        .first()
        .click(WAIT);
      // The tab is chosen once the note shows, as a person would after seeing it.
      await page.waitForSelector(`[data-testid=editor-body][data-note-id=${id8(0)}]`, WAIT);
      await page.click('[data-testid=tab-resource]');
      await page.waitForSelector('[data-testid=resource-empty]', WAIT);
      await shot(page, 'resource-plain-empty-en');

      // Files dragged over the panel from outside light it up until they leave or land; a text drag does not.
      const drag = (type: 'dragenter' | 'dragleave', files: boolean) =>
        page.evaluate(
          ([t, f]) => {
            const dt = new DataTransfer();
            if (f) dt.items.add(new File(['x'], 'a.png', { type: 'image/png' }));
            else dt.setData('text/plain', 'words');
            document
              .querySelector('[data-testid=resource-empty]')!
              .dispatchEvent(new DragEvent(t as string, { dataTransfer: dt, bubbles: true, cancelable: true }));
          },
          [type, files] as const,
        );
      const hint = () => page.$('[data-testid=resource-drop-hint]');
      await drag('dragenter', false);
      expect(await hint()).toBeNull();
      await drag('dragenter', true);
      await page.waitForSelector('[data-testid=resource-drop-hint]', WAIT);
      expect(await page.textContent('[data-testid=resource-drop-hint]')).toBe(translate('en', 'resource.drop_to_add'));
      await shot(page, 'resource-plain-drop-hover-en');
      await drag('dragleave', true);
      await expect.poll(hint, POLL).toBeNull();
      await drag('dragenter', true);
      await page.waitForSelector('[data-testid=resource-drop-hint]', WAIT);

      const folder = join(nb, 'shard_0001', id8(0));
      const res = join(folder, 'resources');
      const paths = [join(src, 'a.png'), join(src, 'b.txt'), join(src, 'x')];
      // The same drop again within 300 ms adds nothing. The page's clock stands still across
      // both, so that a page slow to take in the first still meets the second "within 300 ms":
      // each drop ends the highlight, which tells that the page has handled it.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
      await drop(page, paths);
      await expect.poll(hint, POLL).toBeNull();
      await drag('dragenter', true);
      await page.waitForSelector('[data-testid=resource-drop-hint]', WAIT);
      await drop(page, paths);
      await expect.poll(hint, POLL).toBeNull();
      await page.clock.resume();
      await expect.poll(() => names(page), POLL).toEqual(['folder:x', 'file:a.png', 'file:b.txt']);
      expect(readdirSync(res).sort()).toEqual(['a.png', 'b.txt', 'x']);
      expect(readdirSync(join(res, 'x'))).toEqual(['empty']);
      expect(await page.textContent('.qm-res-footer')).toBe(translate('en', 'resource.footer_plain', { files: 2, folders: 1 }));

      // Reorder mode: b.txt dragged onto a.png goes before it, and the folder's order is kept in the database.
      await page.click(`[aria-label="${translate('en', 'resource.reorder_mode')}"]`);
      const from = (await page.locator('[data-testid=resource-item][data-name="b.txt"]').boundingBox())!;
      const to = (await page.locator('[data-testid=resource-item][data-name="a.png"]').boundingBox())!;
      await page.mouse.move(from.x + 20, from.y + 60);
      await page.mouse.down();
      await page.mouse.move(to.x + 20, to.y + 60, { steps: 8 });
      await page.mouse.up();
      await expect.poll(() => names(page), POLL).toEqual(['folder:x', 'file:b.txt', 'file:a.png']);
      await notesDbOpen(nb);
      await expect
        .poll(() => call('notes_db_load_custom_order', { notebookPath: nb, scope: `res:${id8(0)}:/` }), POLL)
        .toEqual(['b.txt', 'a.png']);
      // The reset asks first in the window's own question; Cancel keeps the order, the
      // question's button clears it and the names come back in their own order.
      const order = () => call('notes_db_load_custom_order', { notebookPath: nb, scope: `res:${id8(0)}:/` });
      for (const [answer, shown, kept] of [
        ['page-question-cancel', ['folder:x', 'file:b.txt', 'file:a.png'], ['b.txt', 'a.png']],
        ['page-question-ok', ['folder:x', 'file:a.png', 'file:b.txt'], []],
      ] as const) {
        await page.getByRole('button', { name: translate('en', 'resource.reset_order'), exact: true }).click();
        await page.waitForSelector('[data-testid=page-question]', WAIT);
        expect(await pageDialogText(page, 'page-question')).toBe(translate('en', 'resource.reset_order_confirm'));
        await page.click(`[data-testid=${answer}]`);
        await page.waitForSelector('[data-testid=page-question]', { state: 'detached', ...WAIT });
        await expect.poll(order, POLL).toEqual(kept);
        await expect.poll(() => names(page), POLL).toEqual(shown);
      }
      await page.click(`[aria-label="${translate('en', 'resource.reorder_mode')}"]`);
      // The list view: rows of 40 pixels.
      await page.click('[data-testid=resource-list-view]');
      expect(await page.locator('[data-testid=resource-item][data-name="a.png"]').evaluate((e) => e.getBoundingClientRect().height)).toBe(
        40,
      );
      await shot(page, 'resource-plain-list-en');
      await page.click(`[aria-label="${translate('en', 'resource.grid_view')}"]`);

      await menuOn(page, 'a.png');
      await shot(page, 'resource-plain-menu-en');
      await page.click('[data-testid=resource-set-cover]');
      await page.waitForSelector('[data-testid=resource-item][data-name="a.png"][data-cover=true]', WAIT);
      // The panel marks the cover as soon as it is chosen; its row is written right after.
      await expect.poll(async () => (await notesDbLoadNoteMeta(nb, { noteId: id8(0) }))?.thumbnail_src, POLL).toBe('resources/a.png');

      await menuOn(page, 'a.png');
      await page.click('[data-testid=resource-move-target][data-name=x]');
      await expect.poll(() => existsSync(join(res, 'x', 'a.png')), POLL).toBe(true);
      await expect
        .poll(async () => (await notesDbOpen(nb), await notesDbLoadNoteContent(nb, { noteId: id8(0) })), POLL)
        .toContain('<img src="resources/x/a.png">');
      await expect.poll(async () => (await notesDbLoadNoteMeta(nb, { noteId: id8(0) }))?.thumbnail_src, POLL).toBe('resources/x/a.png');
      await expect.poll(() => names(page), POLL).toEqual(['folder:x', 'file:b.txt']);
      expect(await page.textContent('.qm-res-footer')).toBe(translate('en', 'resource.footer_plain', { files: 1, folders: 1 }));

      await page.locator('[data-testid=resource-item][data-name="b.txt"]').hover();
      await page.click('[data-testid=resource-item][data-name="b.txt"] [data-testid=resource-quick-delete]');
      await expect.poll(() => existsSync(join(res, 'b.txt')), POLL).toBe(false);
      await page.locator('[data-testid=resource-item][data-name="x"]').dblclick();
      await expect.poll(() => names(page), POLL).toEqual(['folder:empty', 'file:a.png']);
      await shot(page, 'resource-plain-folder-en');
      const englishText = (await page.textContent('[data-testid=resource-panel]')) ?? '';
      expect(englishText).not.toMatch(JAPANESE);

      prefs('ja');
      await page.reload();
      await page
        .locator(`[data-note-id=${id8(0)}]`)
        .first()
        .click(WAIT);
      await page.waitForSelector(`[data-testid=editor-body][data-note-id=${id8(0)}]`, WAIT);
      // The window's own return to its last note can land after the click and show the note
      // tab again: the tab is chosen until it stays.
      await expect
        .poll(async () => {
          if ((await page.getAttribute('[data-testid=tab-resource]', 'aria-selected')) !== 'true')
            await page.click('[data-testid=tab-resource]');
          return names(page);
        }, POLL)
        .toEqual(['folder:x']);
      expect(await page.textContent('[data-testid=resource-crumb-top]')).toBe(translate('ja', 'resource.title'));
      expect(await page.getAttribute('[data-testid=resource-add-file]', 'aria-label')).toBe(translate('ja', 'resource.add_file'));
      await page.locator('[data-testid=resource-item][data-name="x"]').click({ button: 'right' });
      await shot(page, 'resource-plain-folder-menu-ja');
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$('[data-testid=resource-menu]'), POLL).toBeNull();

      // The add button asks the host for several files and copies the picked ones in.
      writeFileSync(join(src, 'picked.txt'), 'picked');
      const dialog = host().nextOutput((l) => typeof l.dialog === 'number');
      await page.click('[data-testid=resource-add-file]');
      const asked = await dialog;
      expect(asked).toMatchObject({ kind: 'open', multiple: true, title: translate('ja', 'resource.add_file') });
      host().send({ dialog: asked.dialog, answer: [join(src, 'picked.txt')] });
      await expect.poll(() => names(page), POLL).toEqual(['folder:x', 'file:picked.txt']);
      // (The restart's layout migration of this seeded note leaves its bookkeeping files there too.)
      expect(
        readdirSync(res)
          .filter((n) => !n.startsWith('.'))
          .sort(),
      ).toEqual(['picked.txt', 'x']);

      // A new folder's name is asked in the window's own dialog with its field focused (no web
      // view prompt); Escape asks nothing, a typed name and Return make the folder.
      const newFolder = `[data-testid=resource-panel] button[aria-label="${translate('ja', 'resource.create_folder')}"]`;
      const nameField = async () => {
        await page.click(newFolder);
        await page.waitForSelector('[data-testid=resource-folder-prompt]', WAIT);
        await expect
          .poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid')), POLL)
          .toBe('resource-folder-name');
      };
      await nameField();
      expect(await page.textContent('[data-testid=resource-folder-prompt]')).toContain(translate('ja', 'resource.new_folder_prompt'));
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=resource-folder-prompt]', { state: 'detached', ...WAIT });
      await nameField();
      await page.keyboard.type('made');
      await page.keyboard.press('Enter');
      await expect.poll(() => names(page), POLL).toContain('folder:made');
      expect(existsSync(join(res, 'made'))).toBe(true);

      // A deletion from the menu asks first in the window's own question, in its language:
      // Cancel keeps the item, the question's button deletes it.
      const fileQuestion = `${translate('ja', 'resource.delete_file_confirm', { name: 'picked.txt' })}\n${translate('ja', 'resource.delete_file_warning')}`;
      const folderQuestion = translate('ja', 'resource.delete_folder_confirm_empty', { name: 'made' });
      for (const [name, menuItem, question, answer, kept] of [
        ['made', 'resource.delete_folder', folderQuestion, 'page-question-cancel', true],
        ['made', 'resource.delete_folder', folderQuestion, 'page-question-ok', false],
        ['picked.txt', 'resource.delete', fileQuestion, 'page-question-cancel', true],
        ['picked.txt', 'resource.delete', fileQuestion, 'page-question-ok', false],
      ] as const) {
        await menuOn(page, name);
        await page.getByRole('menuitem', { name: translate('ja', menuItem), exact: true }).click();
        await page.waitForSelector('[data-testid=page-question]', WAIT);
        expect(await pageDialogText(page, 'page-question')).toBe(question);
        await page.click(`[data-testid=${answer}]`);
        await page.waitForSelector('[data-testid=page-question]', { state: 'detached', ...WAIT });
        await expect.poll(() => existsSync(join(res, name)), POLL).toBe(kept);
        await expect.poll(async () => (await names(page)).some((n) => n.endsWith(`:${name}`)), POLL).toBe(kept);
      }
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'an encrypted note whose list is damaged: the restore from the backup, offered on a right click on an empty place, brings the list back',
    async () => {
      const nbId = 'NBENC002';
      const nb = join(dir, 'vault-enc2', 'NB');
      const folder = join(nb, 'shard_0001', 'encnote2');
      mkdirSync(folder, { recursive: true });
      const { page, errors } = await openEncryptedPanel(ui, { nb, nbId, noteId: 'encnote2', folder });
      // Two writes leave the first list in the backup; then the list itself is damaged.
      const entry = (id: string, name: string) => ({
        id,
        name,
        mimeType: 'text/plain',
        size: 1,
        createdAt: 't',
        updatedAt: 't',
        resShardNum: 1,
      });
      await saveEncryptedNoteResources(folder, [entry('keptres1', 'kept.txt')], [], '.dat', nbId);
      await saveEncryptedNoteResources(folder, [entry('laterre1', 'later.txt')], [], '.dat', nbId);
      const list = join(folder, '._data', 'resources.dat');
      const bak = readFileSync(`${list}.bak`, 'utf8');
      writeFileSync(list, 'damaged');
      const error = () =>
        page.evaluate(() => (window as unknown as { panelStore: { getState(): { error: string | null } } }).panelStore.getState().error);
      const restoreFromMenu = async (shotName?: string) => {
        const box = (await page.locator('.qm-res-scroll').boundingBox())!;
        await page.mouse.click(box.x + box.width / 2, box.y + box.height - 10, { button: 'right' });
        await page.waitForSelector('[data-testid=resource-restore-backup]', WAIT);
        if (shotName) await shot(page, shotName);
        await page.click('[data-testid=resource-restore-backup]');
      };

      await restoreFromMenu('resource-enc-empty-menu-en');
      await page.waitForSelector('[data-testid=page-question]', WAIT);
      expect(await pageDialogText(page, 'page-question')).toBe(translate('en', 'resource.restore_backup_confirm', { count: 1 }));
      await page.click('[data-testid=page-question-ok]');
      await expect.poll(() => names(page), POLL).toEqual(['file:kept.txt']);
      expect(readFileSync(list, 'utf8')).toBe(bak);
      expect(
        JSON.parse((await guardedDbCall('notes_db_load_note_meta', nb, { noteId: 'encnote2' }))!.encrypted_resources ?? '[]').map(
          (r: { id: string }) => r.id,
        ),
      ).toEqual(['keptres1']);
      expect(await error()).toBeNull();
      // With the list readable again there is nothing to restore.
      await restoreFromMenu();
      await expect.poll(error, POLL).toBe(translate('en', 'resource.restore_backup_not_needed'));
      expect(await page.$('[data-testid=resource-menu]')).toBeNull();
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'an unlocked encrypted note: a dropped image is encrypted with its thumbnail and listed; trashed, the cover clears; restored, it is the cover again; deleted for good once asked',
    async () => {
      const nbId = 'NBENC001';
      const nb = join(dir, 'vault-enc', 'NB');
      const folder = join(nb, 'shard_0001', 'encnote1');
      mkdirSync(folder, { recursive: true });
      const src = join(dir, 'enc-src');
      mkdirSync(src, { recursive: true });
      writeFileSync(join(src, 'red.png'), PNG);

      const { page, errors } = await openEncryptedPanel(ui, { nb, nbId, noteId: 'encnote1', folder });
      const cover = async () => (await guardedDbCall('notes_db_load_note_meta', nb, { noteId: 'encnote1' }))?.thumbnail_resource_id ?? null;

      await drop(page, [join(src, 'red.png')]);
      await expect.poll(() => names(page), POLL).toEqual(['file:red.png']);
      const shard = join(folder, '._data', 'res_0001');
      const files = readdirSync(shard).sort();
      expect(files, files.join(' ')).toHaveLength(2);
      expect(files[1]).toBe(files[0]!.replace('.dat', '_th.dat'));
      const id = (await page.getAttribute('[data-testid=resource-item]', 'data-res-key'))!;
      expect(files[0]).toBe(`${id}.dat`);
      expect((await readEncryptedNoteResources(folder, '.dat', nbId)).resources.map((r) => [r.id, r.name])).toEqual([[id, 'red.png']]);
      await page.waitForSelector('[data-testid=resource-item] img.qm-res-thumb', WAIT);

      await menuOn(page, 'red.png');
      await shot(page, 'resource-enc-menu-en');
      await page.click('[data-testid=resource-set-cover]');
      await page.waitForSelector('[data-testid=resource-item][data-cover=true]', WAIT);
      await expect.poll(cover, POLL).toBe(id);

      await page.locator('[data-testid=resource-item]').hover();
      await page.click('[data-testid=resource-quick-delete]');
      await page.waitForSelector('[data-testid=resource-empty]', WAIT);
      await expect.poll(cover, POLL).toBeNull();
      await page.click('[data-testid=resource-trash-view]');
      await page.waitForSelector('[data-testid=resource-restore]', WAIT);
      expect(await page.$('[data-testid=resource-item][data-cover=true]')).toBeNull();
      await shot(page, 'resource-enc-trash-en');
      await page.click('[data-testid=resource-restore]');
      await page.waitForSelector('[data-testid=resource-empty]', WAIT);
      await page.click('[data-testid=resource-trash-view]');
      await page.waitForSelector(`[data-testid=resource-item][data-res-key="${id}"][data-cover=true]`, WAIT);
      await expect.poll(cover, POLL).toBe(id);
      expect((await page.textContent('[data-testid=resource-panel]')) ?? '').not.toMatch(JAPANESE);
      await shot(page, 'resource-enc-restored-en');

      // The same panel in Japanese.
      await page.evaluate(async () => {
        const w = window as unknown as { loadLanguage(c: string): Promise<void>; panelStore: { setState(p: object): void } };
        await w.loadLanguage('ja');
        w.panelStore.setState({ appLanguage: 'ja' });
      });
      await menuOn(page, 'red.png');
      expect(await page.textContent('[data-testid=resource-set-cover]')).toBe(translate('ja', 'resource.set_as_cover'));
      await shot(page, 'resource-enc-menu-ja');
      await page.mouse.click(5, 5);
      await expect.poll(() => page.$('[data-testid=resource-menu]'), POLL).toBeNull();

      // In the trash, deleting for good asks first in the window's own question: Cancel keeps
      // the file there, the question's button deletes it and its entry.
      await page.locator('[data-testid=resource-item]').hover();
      await page.click('[data-testid=resource-quick-delete]');
      await page.waitForSelector('[data-testid=resource-empty]', WAIT);
      await page.click('[data-testid=resource-trash-view]');
      const forGood = `[data-testid=resource-item][data-res-key="${id}"] button[aria-label="${translate('ja', 'resource.delete_permanent_action')}"]`;
      const listed = async () => (await readEncryptedNoteResources(folder, '.dat', nbId)).resources.some((r) => r.id === id);
      for (const [answer, kept] of [
        ['page-question-cancel', true],
        ['page-question-ok', false],
      ] as const) {
        await page.click(forGood);
        await page.waitForSelector('[data-testid=page-question]', WAIT);
        expect(await page.textContent('[data-testid=page-question] h2')).toBe(translate('ja', 'resource.perm_delete_title'));
        expect(await pageDialogText(page, 'page-question')).toBe(
          `${translate('ja', 'resource.perm_delete_confirm', { name: 'red.png' })}\n${translate('ja', 'resource.perm_delete_warning')}`,
        );
        await page.click(`[data-testid=${answer}]`);
        await page.waitForSelector('[data-testid=page-question]', { state: 'detached', ...WAIT });
        await expect.poll(listed, POLL).toBe(kept);
        await expect.poll(async () => (await names(page)).length, POLL).toBe(kept ? 1 : 0);
      }
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );
});
