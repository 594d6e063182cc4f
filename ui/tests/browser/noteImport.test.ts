// Importing a Markdown file from the settings screen's data tab in Debian's Chromium over the
// real `quillmar --serve`, once with the pages in Asia/Tokyo and once in America/New_York: the
// file dialog answered with a.md, the preview, the options and the outcome; the note's tags,
// creation time and image in the notebook; an image outside the file's folder reported and
// not imported; the same file again skipped as a duplicate. Then an export folder: its layout
// found, its notes counted (again after a switch of layout), imported with its image and the
// folios of its categories. Screenshots are kept in test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import type { NoteMeta } from '../../client/records';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium } from './chromium';
import { WAIT, scaled } from '../timeouts';
import { artifactsDir } from '../artifacts';
import { builtUiDir } from './uiBuild';

const OPEN = '[data-testid=vault-open][data-loaded=true]';
const SHOTS = artifactsDir('screenshots');
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const ZONES = ['Asia/Tokyo', 'America/New_York'] as const;
const NB = 'NBIMPRT1';
const MARKDOWN = '---\ntags: [a, "b"]\ndate: 2024/03/05\n---\n# Imported\n\n#c\n\n![here](pics/local.png) ![there](../outside.png)\n';
const en = (key: string, params?: Record<string, string | number>) => translate('en', key, params);

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('importing notes from the settings screen in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-note-import-'));
  let outDir = '';
  let host: ServeHandle | null = null;
  let context: BrowserContext | null = null;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await loadLanguage('en');
    outDir = await builtUiDir();
  }, scaled(120_000));
  afterAll(async () => {
    setBridge(null);
    await context?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  /** The program with a vault of one empty plain notebook, and the main page open in `zone`. */
  async function openVault(zone: string) {
    const tag = zone.replace('/', '-');
    const vault = join(root, `vault-${tag}`);
    host = await startServe({ uiDir: outDir, input: true, args: ['--data-dir', join(root, `data-${tag}`)] });
    setBridge(await host.connect('/'));
    mkdirSync(vault);
    await call('grant_fs_scope', { path: root });
    const nb = await seedNotebook(join(vault, NB), 0);
    await call('notes_db_close', { notebookPath: nb });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: NB, name: 'Inbox' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: [NB] }));
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ appLanguage: 'en', lastActiveNotebookId: NB }));
    await rememberVault(host, vault);
    const source = join(root, `md-${tag}`, 'notes');
    mkdirSync(join(source, 'pics'), { recursive: true });
    writeFileSync(join(source, 'pics', 'local.png'), PNG);
    writeFileSync(join(source, '..', 'outside.png'), PNG);
    writeFileSync(join(source, 'a.md'), MARKDOWN);
    context = await launchChromium(join(root, `profile-${tag}`), { timezoneId: zone });
    const errors: string[] = [];
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.goto(host.url);
    await page.waitForSelector(OPEN, WAIT);
    return { page, errors, nb, file: join(source, 'a.md'), source };
  }

  async function closeVault() {
    await context!.close();
    context = null;
    setBridge(null);
    await host!.stop();
    host = null;
  }

  /** The import dialog opened from the settings screen's data tab. */
  async function openImportDialog(page: Page) {
    await page.click('[data-testid=sidebar-settings]');
    await page.click('[data-testid=settings-tab-data]');
    await page.click('[data-testid=settings-import-notes]');
    await page.waitForSelector('[data-testid=note-import-dialog]', WAIT);
  }

  /** From the sidebar's settings button to the import dialog's outcome, the file dialog answered with `file`. */
  async function importThroughSettings(page: Page, file: string, shotName: string) {
    await openImportDialog(page);
    await page.screenshot({ path: join(SHOTS, `${shotName}-select.png`) });
    const asked = host!.nextOutput((l) => typeof l.dialog === 'number');
    await page.click('[data-testid=note-import-select-files]');
    const dialog = await asked;
    expect(dialog).toMatchObject({
      kind: 'open',
      multiple: true,
      filters: [{ name: 'Notes', extensions: ['md', 'markdown', 'enex', 'html', 'htm', 'txt'] }],
    });
    host!.send({ dialog: dialog.dialog, answer: [file] });
    await page.waitForSelector('[data-testid=note-import-preview] [data-testid=note-import-row]', WAIT);
    expect(await page.textContent('[data-testid=note-import-row]')).toContain('Imported');
    await page.screenshot({ path: join(SHOTS, `${shotName}-preview.png`) });
    await page.click('[data-testid=note-import-next]');
    await page.waitForSelector('[data-testid=note-import-start]', WAIT);
    await page.screenshot({ path: join(SHOTS, `${shotName}-options.png`) });
    await page.click('[data-testid=note-import-start]');
    await page.waitForSelector('[data-testid=note-import-done]', WAIT);
    await page.screenshot({ path: join(SHOTS, `${shotName}-done.png`) });
  }

  const rows = async (nb: string): Promise<NoteMeta[]> => {
    await call('notes_db_open', { notebookPath: nb }).catch(() => undefined);
    return (await call('notes_db_load_all_meta', {
      notebookPath: nb,
      limit: null,
      offset: null,
      deriveThumbnails: false,
      orderBy: null,
      ids: null,
    })) as NoteMeta[];
  };

  it.each(ZONES)(
    'in %s: a Markdown file with its tags, date and image, the outside image refused, then skipped as a duplicate',
    async (zone) => {
      const { page, errors, nb, file, source } = await openVault(zone);
      const tag = zone.replace('/', '-');
      await importThroughSettings(page, file, `note-import-${tag}`);
      expect(await page.textContent('[data-testid=note-import-imported]')).toBe(en('import_notes.result_imported', { count: 1 }));
      expect(await page.textContent('[data-testid=note-import-skipped]')).toBe(en('import.result_skipped', { count: 0 }));
      expect(await page.textContent('[data-testid=note-import-errors]')).toBe(
        en('import_notes.err_outside_folder', { name: `${source}/../outside.png` }),
      );

      const [row] = await rows(nb);
      expect(JSON.parse(row.tags)).toEqual(['a', 'b', 'c']);
      expect(row.created_at).toBe(1709596800000);
      const folder = join(nb, 'shard_0001', row.id);
      expect(readdirSync(join(folder, 'resources', 'images'))).toEqual(['local.png']);
      expect(readFileSync(join(folder, 'resources', 'images', 'local.png'))).toEqual(PNG);
      // the notebook is selected and its list shows the note
      await page.click('[data-testid=note-import-close]');
      await page.keyboard.press('Escape');
      await page.waitForSelector(`[data-testid=note-list-pane] [data-note-id="${row.id}"]`, WAIT);
      await page.screenshot({ path: join(SHOTS, `note-import-${tag}-list.png`) });

      await importThroughSettings(page, file, `note-import-${tag}-again`);
      expect(await page.textContent('[data-testid=note-import-imported]')).toBe(en('import_notes.result_imported', { count: 0 }));
      expect(await page.textContent('[data-testid=note-import-skipped]')).toBe(en('import.result_skipped', { count: 1 }));
      expect(await rows(nb)).toHaveLength(1);
      expect(errors).toEqual([]);

      // Escape closes the import dialog alone; a press on its backdrop closes it too
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$('[data-testid=note-import-dialog]'), WAIT).toBeNull();
      expect(await page.$('[data-testid=settings-data]')).not.toBeNull();
      await page.click('[data-testid=settings-import-notes]');
      await page.waitForSelector('[data-testid=note-import-dialog]', WAIT);
      await page.mouse.click(8, 790);
      await expect.poll(() => page.$('[data-testid=note-import-dialog]'), WAIT).toBeNull();
      expect(await page.$('[data-testid=settings-data]')).not.toBeNull();
      await closeVault();
    },
    scaled(180_000),
  );

  it(
    'imports an export folder: the layout found, the count, the options, folios from the categories',
    async () => {
      const { page, errors, nb } = await openVault('Europe/Berlin');
      const dir = join(root, 'export');
      mkdirSync(join(dir, 'Files'), { recursive: true });
      mkdirSync(join(dir, 'notebooks', 'Work'), { recursive: true });
      writeFileSync(join(dir, 'Files', 'pic.png'), PNG);
      // a note file among the files: the book-and-section layout counts it, the other does not
      writeFileSync(join(dir, 'Files', 'stray.md'), 'stray');
      writeFileSync(join(dir, 'top.md'), '# Top\n\nplain');
      writeFileSync(join(dir, 'notebooks', 'Work', 'deep.md'), '---\ncategories:\n  - Work / Projects\n---\n# Deep\n\n![p](Files/pic.png)');
      await openImportDialog(page);
      const asked = host!.nextOutput((l) => typeof l.dialog === 'number');
      await page.click('[data-testid=note-import-select-folder]');
      const dialog = await asked;
      expect(dialog).toMatchObject({ kind: 'open', directory: true, title: en('import.folder_select_title') });
      host!.send({ dialog: dialog.dialog, answer: dir });
      await page.waitForSelector('[data-testid=note-import-folder]', WAIT);
      expect(await page.textContent('[data-testid=note-import-folder]')).toContain(en('import_notes.detected_upnote'));
      expect(await page.textContent('[data-testid=note-import-folder-count]')).toBe(en('import_notes.upnote_folder_count', { count: 2 }));
      await page.screenshot({ path: join(SHOTS, 'note-import-folder-options.png') });
      await page.selectOption('[data-testid=note-import-layout]', 'onenote');
      await expect
        .poll(() => page.textContent('[data-testid=note-import-folder-count]'), WAIT)
        .toBe(en('import_notes.upnote_folder_count', { count: 3 }));
      await page.selectOption('[data-testid=note-import-layout]', 'upnote');
      await expect
        .poll(() => page.textContent('[data-testid=note-import-folder-count]'), WAIT)
        .toBe(en('import_notes.upnote_folder_count', { count: 2 }));
      await page.click('[data-testid=note-import-start]');
      await page.waitForSelector('[data-testid=note-import-done]', WAIT);
      await page.screenshot({ path: join(SHOTS, 'note-import-folder-done.png') });
      expect(await page.textContent('[data-testid=note-import-imported]')).toBe(en('import_notes.result_imported', { count: 2 }));
      expect(await page.textContent('[data-testid=note-import-attachments]')).toBe(en('import_notes.result_attachments', { count: 1 }));
      await page.click('[data-testid=note-import-close]');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=note-list-pane] >> text=Top', WAIT);
      await page.screenshot({ path: join(SHOTS, 'note-import-folder-list.png') });
      const stored = await rows(nb);
      expect(stored.map((r) => r.title).sort()).toEqual(['Deep', 'Top']);
      const folios = (await call('notes_db_load_folios', { notebookPath: nb })) as { id: string; name: string; parent_id: string | null }[];
      const work = folios.find((f) => f.name === 'Work')!;
      const projects = folios.find((f) => f.name === 'Projects')!;
      expect([work.parent_id, projects.parent_id]).toEqual([null, work.id]);
      expect(JSON.parse(stored.find((r) => r.title === 'Deep')!.member_folio_ids ?? '[]')).toEqual([projects.id]);
      expect(errors).toEqual([]);
      await closeVault();
    },
    scaled(180_000),
  );
});
