// Exporting one note as Markdown from the note list's row menu in Debian's Chromium over the
// real `quillmar --serve`: the save dialog's default name, the file on disk with its front
// matter, ATX headings and fenced code, the images copied beside it under unique names, a
// trashed image left alone; a destination that can't be written is reported. A whole notebook
// from the sidebar and a selection from the list leave as folders with a manifest. English
// and Japanese screenshots are kept when asked for.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, rememberVault } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { seedEncryptedNotebook } from '../encryptedFixture';
import { CHROMIUM, closePageNotice } from './chromium';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { WAIT, scaled } from '../timeouts';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));
const CJK = /[\u3040-\u30ff\u3400-\u9fff]/;
// The second notebook, exported whole from the sidebar: titles that need the name rules, and
// links to an exported note and to one that is not in the export. The list (and so the
// export) goes newest first, the seed's last note first.
const BOOK_TITLES = ['..', 'abc', 'Abc', 'He said "hi"'];
const BOOK_BODIES = [
  '',
  '',
  '',
  `<p>see <a href="quillmar://note/PB_2/${id8(2)}">Abc</a> and <a href="quillmar://note/PB_2/gone0001">the old plan</a></p>`,
];
const BODY =
  '<h2>Plan</h2><p>see <img src="resources/a.png"> and <img src="resources/x/a.png?v=1"> again <img src="resources/a.png"></p>' +
  '<p><img src="resources/.trash/old.png"></p><pre><code>let x = 1;</code></pre>';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('exporting a note as markdown in chromium', () => {
  let ui: BuiltUi;
  const root = mkdtempSync(join(tmpdir(), 'quillmar-md-export-'));
  const vault = join(root, 'vault');
  const nb = join(vault, 'NBPLAIN1');
  const out = join(root, 'out');
  const nb2 = join(vault, 'NBPLAIN2');
  const prefs = (lang: string) =>
    writeFileSync(join(vault, '.vault-prefs.json'), JSON.stringify({ lastActiveNotebookId: 'NBPLAIN1', appLanguage: lang }));

  beforeAll(async () => {
    await Promise.all([loadLanguage('en'), loadLanguage('ja')]);
    ui = await startBuiltUi({ input: true });
    setBridge(await ui.host.connect('/'));
    await call('grant_fs_scope', { path: vault });
    mkdirSync(out);
    await seedNotebook(nb, 2, { title: (i) => (i === 0 ? 'He said "hi"' : 'Other'), content: (i) => (i === 0 ? BODY : '<p>other</p>') });
    await call('notes_db_close', { notebookPath: nb });
    const res = join(nb, 'shard_0001', id8(0), 'resources');
    mkdirSync(join(res, 'x'), { recursive: true });
    mkdirSync(join(res, '.trash'));
    writeFileSync(join(res, 'a.png'), PNG);
    writeFileSync(join(res, 'x', 'a.png'), Buffer.concat([PNG, Buffer.from('second')]));
    writeFileSync(join(res, '.trash', 'old.png'), PNG);
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NBPLAIN1', name: 'Plain' }));
    await seedNotebook(nb2, BOOK_TITLES.length, { title: (i) => BOOK_TITLES[i]!, content: (i) => BOOK_BODIES[i] || `<p>${i}</p>` });
    await call('notes_db_close', { notebookPath: nb2 });
    writeFileSync(join(nb2, '.notebookinfo'), JSON.stringify({ id: 'NBPLAIN2', name: 'Book', emoji: '📘' }));
    await seedEncryptedNotebook(vault, 'NBSEALED', { maskName: 'Sealed', name: 'Secret' }, [{ id: 'sealed01', title: 'Hidden' }]);
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NBPLAIN1', 'NBPLAIN2', 'NBSEALED'] }));
    prefs('en');
    await rememberVault(ui.host, vault);
  }, scaled(180_000));
  afterAll(async () => {
    setBridge(null);
    await ui?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  // A fresh page of the main window in `lang`, once the list shows; page errors are collected.
  async function openPage(lang: string) {
    prefs(lang);
    const page = await ui.context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.setViewportSize({ width: 1200, height: 760 });
    await page.goto(ui.host.url);
    await page.waitForSelector(`[data-testid=note-list-pane] [data-note-id=${id8(1)}]`, WAIT);
    return { page, errors };
  }

  const menu = '[data-testid=note-context-menu]';
  async function exportFromMenu(page: Page, lang: string, answer: string) {
    await page.click(`[data-testid=note-list-pane] [data-note-id=${id8(0)}]`, { button: 'right' });
    await page.waitForSelector(`${menu} [data-menu-item=export-md]`);
    expect((await page.textContent(`${menu} [data-menu-item=export-md]`))?.trim()).toBe(translate(lang, 'notelist.export_md'));
    await shot(page, `markdown-export-menu-${lang}`);
    const dialog = ui.host.nextOutput((l) => typeof l.dialog === 'number');
    await page.click(`${menu} [data-menu-item=export-md]`);
    const asked = await dialog;
    expect(asked).toMatchObject({ kind: 'save', defaultPath: 'He said _hi_.md' });
    ui.host.send({ dialog: asked.dialog, answer });
  }

  it(
    'writes the note with its front matter and its images under unique names',
    async () => {
      const { page, errors } = await openPage('en');
      await exportFromMenu(page, 'en', join(out, 'plan.md'));
      await expect.poll(() => existsSync(join(out, 'plan.md')), WAIT).toBe(true);
      const md = readFileSync(join(out, 'plan.md'), 'utf8');
      expect(md).toMatch(/^---\ntitle: "He said \\"hi\\""\ncreated: [0-9T:.-]+Z\nupdated: [0-9T:.-]+Z\n---\n\n## Plan\n\n/);
      expect(md).toContain('![](resources/images/a.png) and ![](resources/images/a_2.png) again ![](resources/images/a.png)');
      expect(md).toContain('![](resources/.trash/old.png)');
      expect(md).toContain('```\nlet x = 1;\n```');
      expect(readdirSync(join(out, 'resources', 'images')).sort()).toEqual(['a.png', 'a_2.png']);
      expect(readFileSync(join(out, 'resources', 'images', 'a_2.png')).toString()).toContain('second');
      expect((await page.textContent('body')) ?? '').not.toMatch(CJK);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  // The folder dialog answered with `dir`, then the result notice in the page; closes the notice.
  async function exportInto(page: Page, dir: string, start: () => Promise<void>) {
    mkdirSync(dir);
    const folder = ui.host.nextOutput((l) => typeof l.dialog === 'number');
    await start();
    const asked = await folder;
    expect(asked).toMatchObject({ kind: 'open', directory: true });
    ui.host.send({ dialog: asked.dialog, answer: dir });
    return closePageNotice(page);
  }

  it(
    'exports another notebook from its sidebar menu into one folder per note with the manifest',
    async () => {
      const { page, errors } = await openPage('en');
      await page.click('[data-notebook-id="NBPLAIN2"]', { button: 'right' });
      await page.waitForSelector('[data-testid=menu-export-notebook-md]');
      expect((await page.textContent('[data-testid=menu-export-notebook-md]'))?.trim()).toBe(translate('en', 'sidebar.export_notebook_md'));
      await shot(page, 'markdown-export-notebook-menu-en');
      const dir = join(root, 'book');
      const message = await exportInto(page, dir, () => page.click('[data-testid=menu-export-notebook-md]'));
      expect(message).toEqual({ title: 'Quillmar', message: translate('en', 'export.done_message', { n: 4 }) });

      expect(readdirSync(dir).sort()).toEqual(['.quillmar_manifest.json', 'Abc', 'He said _hi_', '_', 'abc_2']);
      const md = (folder: string) => readFileSync(join(dir, folder, 'note.md'), 'utf8');
      expect(md('He said _hi_')).toMatch(/^---\ntitle: "He said \\"hi\\""\ncreated: [0-9T:.-]+Z\nupdated: [0-9T:.-]+Z\n---\n\n/);
      expect(md('He said _hi_')).toContain('see [Abc](../Abc/note.md) and the old plan');
      expect(md('abc_2')).toMatch(/^---\ntitle: "abc"\n/);
      expect(md('_')).toMatch(/^---\ntitle: "\.\."\n/);
      const manifest = readFileSync(join(dir, '.quillmar_manifest.json'), 'utf8');
      expect(manifest).toContain('"schemaVersion": "1"');
      expect(manifest).toContain('"app": "Quillmar"');
      const m = JSON.parse(manifest) as { notebook: unknown; notes: { title: string; exportedPath: string }[] };
      expect(m.notebook).toEqual({ id: 'NBPLAIN2', name: 'Book', emoji: '📘', theme: 'default', coverColor: expect.any(String) });
      expect(Object.fromEntries(m.notes.map((n) => [n.title, n.exportedPath]))).toEqual({
        'He said "hi"': 'He said _hi_/note.md',
        Abc: 'Abc/note.md',
        abc: 'abc_2/note.md',
        '..': '_/note.md',
      });
      expect((await page.textContent('body')) ?? '').not.toMatch(CJK);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'offers no export for a locked encrypted notebook, whose notes cannot be read, but its unlock and a post in the compact window',
    async () => {
      const { page, errors } = await openPage('en');
      await page.click('[data-notebook-id="NBSEALED"]', { button: 'right' });
      await page.waitForSelector('[data-testid=sidebar-menu]', WAIT);
      const entries = await page.$$eval('[data-testid=sidebar-menu] button', (b) => b.map((x) => x.getAttribute('data-testid')));
      expect(entries).toEqual(expect.arrayContaining(['menu-unlock', 'menu-post']));
      expect(entries).not.toContain('menu-export-notebook-md');
      await shot(page, 'markdown-export-locked-en');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid=sidebar-menu]', { state: 'detached', ...WAIT });
      // "Post" opens the compact window of the locked notebook, ready to take a post.
      await page.click('[data-notebook-id="NBSEALED"]', { button: 'right' });
      const opened = ui.host.nextOutput((l) => l.window === 'compact-NBSEALED');
      await page.click('[data-testid=menu-post]');
      const compact = await ui.context.newPage();
      await compact.goto(String((await opened).url));
      await compact.waitForSelector('[data-testid=compact-post][data-ready=true]', WAIT);
      await compact.close();
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'in Japanese, exports the selected notes of the list as a notebook export',
    async () => {
      const { page, errors } = await openPage('ja');
      const row = (i: number) => `[data-testid=note-list-pane] [data-note-id=${id8(i)}]`;
      await page.click(row(0), { modifiers: ['Control'] });
      await page.click(row(1), { modifiers: ['Control'] });
      await page.click(row(1), { button: 'right' });
      const item = `${menu} [data-menu-item=export-md-count]`;
      await page.waitForSelector(item);
      expect((await page.textContent(item))?.trim()).toBe(translate('ja', 'notelist.export_md_count', { n: 2 }));
      await shot(page, 'markdown-export-selection-menu-ja');
      const dir = join(root, 'selection');
      const message = await exportInto(page, dir, () => page.click(item));
      expect(message).toEqual({ title: 'Quillmar', message: translate('ja', 'export.done_message', { n: 2 }) });
      expect(readdirSync(dir).sort()).toEqual(['.quillmar_manifest.json', 'He said _hi_', 'Other']);
      expect(readdirSync(join(dir, 'He said _hi_', 'attachments')).sort()).toEqual(['a.png', 'a_2.png']);
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(120_000),
  );

  it(
    'in Japanese, a destination that cannot be written is reported in a notice of the page titled "Quillmar"',
    async () => {
      const { page } = await openPage('ja');
      // A folder stands where the file should go.
      const blocked = join(out, 'blocked.md');
      mkdirSync(blocked);
      await exportFromMenu(page, 'ja', blocked);
      expect(await closePageNotice(page)).toEqual({
        title: 'Quillmar',
        message: translate('ja', 'export.single_failed', { path: blocked }),
      });
      await page.close();
    },
    scaled(120_000),
  );
});
