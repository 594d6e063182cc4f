// The main window's menus in Debian's Chromium over the real `quillmar --serve`: the note
// list's row menu by pointer and keyboard (pin, move to the trash after the question),
// every menu closing on Escape and on a press outside, and the window's texts in the chosen
// language only.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, rememberVault, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, answerPageDialog, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { WAIT, scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

// A 4 x 3 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const CJK = /[\u3040-\u30ff\u3400-\u9fff\uff00-\uffef]/;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the main window menus in chromium', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-menus-ui-'));
  let outDir = '';
  const vault = join(root, 'vault');
  const nb = join(vault, 'NB000001');
  /** The notebook's live notes (all when `ids` is null), read under the session guard. */
  const notesMeta = (ids: string[] | null) =>
    guardedCall(
      nb,
      () => call('notes_db_load_all_meta', { notebookPath: nb, limit: null, offset: null, deriveThumbnails: false, orderBy: null, ids }),
      { overrideKey: 'plain' },
    );
  const spare = join(vault, 'NB000002');
  const prefsFile = join(vault, '.vault-prefs.json');
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    await Promise.all([loadLanguage('en'), loadLanguage('ja')]);
    outDir = await builtUiDir();
    // Dialogs are answered on the program's input.
    host = await startServe({ uiDir: outDir, input: true });
    setBridge(await sideBridge(host));
    await call('grant_fs_scope', { path: root });
    mkdirSync(vault, { recursive: true });
    // The first note holds an image, for the editor's image menu.
    await seedNotebook(nb, 4, {
      title: (i) => `Note ${'ABCD'[i]}`,
      content: (i) => (i === 0 ? '<p>body 0</p><p><img src="resources/images/a.png"></p>' : `<p>body ${i}</p>`),
    });
    await call('notes_db_close', { notebookPath: nb });
    mkdirSync(join(nb, 'shard_0001', id8(0), 'resources', 'images'), { recursive: true });
    writeFileSync(join(nb, 'shard_0001', id8(0), 'resources', 'images', 'a.png'), PNG);
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    // An empty notebook whose folder the language test moves away.
    await seedNotebook(spare, 0);
    await call('notes_db_close', { notebookPath: spare });
    writeFileSync(join(spare, '.notebookinfo'), JSON.stringify({ id: 'NB000002', name: 'Spare' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001', 'NB000002'] }));
    writeFileSync(prefsFile, JSON.stringify({ lastActiveNotebookId: 'NB000001', appLanguage: 'en' }));
    await rememberVault(host, vault);
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    setBridge(null);
    await context?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  async function openMain(): Promise<{ page: Page; errors: string[] }> {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1200, height: 760 });
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(host.url);
    await page.waitForSelector(`[data-note-id=${id8(0)}]`, WAIT);
    return { page, errors };
  }
  const menu = '[data-testid=note-context-menu]';
  const row = (i: number) => `[data-testid=note-list-pane] [data-note-id=${id8(i)}]`;
  const focused = (page: Page) =>
    page.evaluate(
      () => document.activeElement?.getAttribute('data-menu-item') ?? document.activeElement?.getAttribute('data-note-id') ?? null,
    );
  const pinned = () => (JSON.parse(readFileSync(join(nb, '.notebookinfo'), 'utf8')) as { pinnedNoteIds?: string[] }).pinnedNoteIds ?? [];

  it(
    'opens the row menu by right click, by the menu key and by Shift+F10: pins a note, moves one to the trash after asking, and moves two titles into their bodies',
    async () => {
      const { page, errors } = await openMain();
      await page.click(row(1), { button: 'right' });
      await page.waitForSelector(menu);
      expect(await page.getAttribute(`${menu} [data-menu-item=pin]`, 'aria-label')).toBeNull();
      expect((await page.textContent(`${menu} [data-menu-item=pin]`))?.trim()).toBe(translate('en', 'notelist.pin'));
      await page.click(`${menu} [data-menu-item=pin]`);
      await expect.poll(pinned, WAIT).toEqual([id8(1)]);
      await page.waitForSelector(`[data-testid=note-list-pane] .qm-pinned ${row(1).split(' ')[1]}`, WAIT);
      expect(await page.$(menu)).toBeNull();

      // From the keyboard: the menu takes the focus and gives it back when it closes.
      await page.focus(row(2));
      await page.keyboard.press('ContextMenu');
      await page.waitForSelector(menu);
      expect(await focused(page)).toBe('copy-link');
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$(menu)).toBeNull();
      expect(await focused(page)).toBe(id8(2));

      await page.keyboard.press('Shift+F10');
      await page.waitForSelector(menu);
      await page.keyboard.press('End');
      expect(await focused(page)).toBe('delete');
      await page.keyboard.press('Enter');
      // A question that destroys something is asked as a warning.
      expect(await answerPageDialog(page, true)).toMatchObject({
        title: 'Quillmar',
        message: translate('en', 'notelist.delete_confirm_single', { title: 'Note C' }),
        warning: true,
      });
      await expect.poll(() => page.$(row(2)), WAIT).toBeNull();
      expect((await notesMeta(null)).map((n) => n.id).sort()).toEqual([id8(0), id8(1), id8(3)]);

      // A refused question keeps the note.
      await page.click(row(3), { button: 'right' });
      await page.click(`${menu} [data-menu-item=delete]`);
      await answerPageDialog(page, false);
      expect(await page.$(row(3))).not.toBeNull();

      // Two selected notes: their titles move into their bodies after the question, and a notice counts them.
      await page.click(row(1), { modifiers: ['Control'] });
      await page.click(row(3), { modifiers: ['Control'] });
      await page.click(row(3), { button: 'right' });
      await page.click(`${menu} [data-menu-item=merge-titles]`);
      expect(await answerPageDialog(page, true)).toMatchObject({
        title: 'Quillmar',
        message: translate('en', 'notelist.merge_title_confirm', { n: 2 }),
        warning: true,
      });
      expect(await answerPageDialog(page, true, 'page-notice')).toMatchObject({
        title: 'Quillmar',
        message: translate('en', 'notelist.merge_title_result', { merged: 2, skipped: 0, failed: 0 }),
        warning: false,
      });
      const meta = await notesMeta([id8(1), id8(3)]);
      expect(meta.map((m) => m.title)).toEqual(['', '']);
      // The refused delete never ran: long after it, the note is still among the live ones.
      expect((await notesMeta(null)).map((n) => n.id).sort()).toEqual([id8(0), id8(1), id8(3)]);
      expect(
        await guardedCall(nb, () => call('notes_db_load_note_content', { notebookPath: nb, noteId: id8(3) }), { overrideKey: 'plain' }),
      ).toContain('Note D');
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(90_000),
  );

  it(
    'closes every menu and picker on Escape and on a press outside, leaving the rest as it was',
    async () => {
      const { page, errors } = await openMain();
      await page.click(row(0));
      const body = page.locator('[data-testid=editor-body] .ProseMirror');
      await expect.poll(() => body.textContent(), WAIT).toContain('body 0');
      await page.waitForSelector('[data-testid=editor-body] .ProseMirror img:not(.ProseMirror-separator)', WAIT);
      const popovers: { name: string; open(): Promise<unknown>; shown: string }[] = [
        { name: 'sort menu', open: () => page.click('[data-testid=note-sort-menu]'), shown: '[data-testid=sort-menu]' },
        { name: 'view menu', open: () => page.click('[data-testid=note-view-menu]'), shown: '[data-testid=view-menu]' },
        { name: 'row menu', open: () => page.click(row(1), { button: 'right' }), shown: menu },
        {
          name: 'body menu',
          open: () => page.click('[data-testid=editor-body] .ProseMirror p', { button: 'right' }),
          shown: '[data-testid=editor-menu]',
        },
        {
          name: 'image menu',
          open: () => page.click('[data-testid=editor-body] .ProseMirror img:not(.ProseMirror-separator)', { button: 'right' }),
          shown: '[data-testid=image-menu]',
        },
      ];
      const outside = async () => {
        const box = (await page.locator('[data-testid=note-count]').boundingBox())!;
        await page.mouse.click(box.x + 2, box.y + box.height / 2);
      };
      for (const p of popovers) {
        for (const [how, close] of [
          ['Escape', () => page.keyboard.press('Escape')],
          ['a press outside', outside],
        ] as const) {
          await p.open();
          await page.waitForSelector(p.shown, { timeout: scaled(5_000) });
          await close();
          await expect.poll(() => page.$(p.shown), { timeout: scaled(5_000), message: `${p.name} after ${how}` }).toBeNull();
        }
      }
      // From the keyboard: Arrow Down moves into the open menu, Escape gives the focus back to its button.
      await page.focus('[data-testid=note-sort-menu]');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid=sort-menu]');
      await page.keyboard.press('ArrowDown');
      expect(await page.evaluate(() => !!document.activeElement?.closest('[data-testid=sort-menu]'))).toBe(true);
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$('[data-testid=sort-menu]')).toBeNull();
      expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('note-sort-menu');
      // The toggle closes its own menu, and the Escape that closed a menu cleared no selection.
      await page.click('[data-testid=note-sort-menu]');
      await page.click('[data-testid=note-sort-menu]');
      await expect.poll(() => page.$('[data-testid=sort-menu]')).toBeNull();
      await page.click(row(3), { modifiers: ['Control'] });
      await page.click('[data-testid=note-view-menu]');
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$('[data-testid=view-menu]')).toBeNull();
      expect(await page.$('[data-testid=note-multi-selected]')).not.toBeNull();
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(90_000),
  );

  /** Every text of the page a person can see or hear: the shown text and the names of controls. */
  const pageTexts = (page: Page) =>
    page.evaluate(() => {
      const out = [document.body.innerText];
      for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]'))
        for (const a of ['title', 'aria-label', 'placeholder']) if (el.getAttribute(a)) out.push(el.getAttribute(a)!);
      return out.join('\n');
    });
  const onlyLatin = async (page: Page, where: string) => {
    const text = await pageTexts(page);
    expect(text.match(new RegExp(`.{0,20}${CJK.source}.{0,20}`, 'u'))?.[0] ?? null, where).toBeNull();
  };

  it(
    'shows no Japanese text anywhere in an English window, and the same screens in Japanese in a Japanese one',
    async () => {
      const { page, errors } = await openMain();
      const icons = await page.$$eval('button', (els) =>
        els.filter((b) => b.textContent?.trim() === '' && !b.getAttribute('aria-label')).map((b) => b.outerHTML.slice(0, 120)),
      );
      expect(icons, 'icon-only buttons without a name').toEqual([]);
      await onlyLatin(page, 'the main layout');
      await page.click(row(0));
      await page.waitForSelector('[data-testid=editor-body] .ProseMirror img:not(.ProseMirror-separator)', WAIT);
      await onlyLatin(page, 'an open note');
      const steps: [string, () => Promise<unknown>][] = [
        ['the sort menu', () => page.click('[data-testid=note-sort-menu]')],
        ['the view menu', () => page.click('[data-testid=note-view-menu]')],
        ['the row menu', () => page.click(row(1), { button: 'right' })],
        ['the body menu', () => page.click('[data-testid=editor-body] .ProseMirror p', { button: 'right' })],
        ['the image menu', () => page.click('[data-testid=editor-body] .ProseMirror img:not(.ProseMirror-separator)', { button: 'right' })],
        ['the note search', () => page.click('[data-testid=note-search-toggle]')],
        ['the resource tab', () => page.click('[data-testid=tab-resource]')],
        ['the folio tab', () => page.click('[data-testid=tab-folio]')],
        ['the history panel', () => page.click('[data-testid=tab-note]').then(() => page.click('[data-testid=toggle-history]'))],
      ];
      for (const [where, step] of steps) {
        await step();
        // What the step opened is drawn by the second frame after it.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await onlyLatin(page, where);
        await page.keyboard.press('Escape');
      }
      // A failure the store reports in its own words: a note made in a notebook whose folder went away.
      await page.click('[data-testid=notebook-item][data-notebook-id=NB000002]');
      await page.waitForSelector('[data-testid=note-list-pane] .qm-empty', WAIT);
      renameSync(spare, `${spare}-gone`);
      await page.click('[data-testid=new-note]');
      await page.waitForSelector('[data-testid=error-banner]', WAIT);
      expect(await page.textContent('[data-testid=error-banner] .qm-error-text')).toMatch(
        new RegExp(`^${translate('en', 'message.note_create_failed')}: `),
      );
      await onlyLatin(page, 'the error banner');
      expect(errors).toEqual([]);
      await page.close();

      // A Japanese window: the same menu in Japanese.
      writeFileSync(
        prefsFile,
        JSON.stringify({ ...JSON.parse(readFileSync(prefsFile, 'utf8')), lastActiveNotebookId: 'NB000001', appLanguage: 'ja' }),
      );
      const ja = await openMain();
      await expect
        .poll(() => ja.page.getAttribute('[data-testid=note-sort-menu]', 'aria-label'), WAIT)
        .toBe(translate('ja', 'notelist.sort_btn'));
      await ja.page.click(row(3), { button: 'right' });
      expect((await ja.page.textContent(`${menu} [data-menu-item=delete]`))?.trim()).toBe(translate('ja', 'notelist.delete_to_trash'));
      await ja.page.keyboard.press('Escape');
      expect(ja.errors).toEqual([]);
      await ja.page.close();
      writeFileSync(prefsFile, JSON.stringify({ ...JSON.parse(readFileSync(prefsFile, 'utf8')), appLanguage: 'en' }));
    },
    scaled(90_000),
  );
});
