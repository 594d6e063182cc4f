// The note list in Debian's Chromium over the real back end: a notebook seeded through
// back-end commands, shown by a page holding only the list.

import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { call } from '../../client/invoke';
import { guardedCall } from '../../client/sessions';
import { setBridge } from '../../client/bridge';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8, seedNotebook } from '../noteSeed';
import { CHROMIUM, launchChromium } from './chromium';
import { sideBridge } from './testSessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { scaled } from '../timeouts';
import { builtUiDir } from './uiBuild';

// A meta value as stored: the page closes its database when idle, so the test opens it for
// its own read (an open database stays as it is).
async function metaValue(nb: string, key: string): Promise<unknown> {
  return guardedCall(nb, () => call('notes_db_get_meta_value', { notebookPath: nb, key }), { overrideKey: 'plain' }).catch(
    (err: unknown) => `read failed: ${String(err)}`,
  );
}

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the note list in chromium', () => {
  let host: ServeHandle;
  let context: BrowserContext;
  const root = mkdtempSync(join(tmpdir(), 'quillmar-notelist-ui-'));
  let outDir = '';
  let count = 0;

  beforeAll(async () => {
    const here = resolve(import.meta.dirname, 'noteListPage');
    outDir = await builtUiDir({ root: here });
    host = await startServe({ uiDir: outDir });
    setBridge(await sideBridge(host));
    await call('grant_fs_scope', { path: root });
    context = await launchChromium(join(root, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    await context?.close();
    setBridge(null);
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  async function notebook(n: number): Promise<string> {
    const nb = await seedNotebook(join(root, `nb${++count}`), n, { title: (i) => (i % 50 === 7 ? `Zebra ${i}` : `Note ${i}`) });
    await call('notes_db_close', { notebookPath: nb });
    return nb;
  }

  async function open(nb: string): Promise<Page> {
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error('page error:', e));
    await page.goto(`${host.url}&nb=${encodeURIComponent(nb)}`);
    await page.waitForSelector('[data-testid=note-item]');
    return page;
  }
  const rowIds = (page: Page) => page.$$eval('[data-testid=note-item]', (els) => els.map((e) => e.getAttribute('data-note-id')!));
  const countText = (page: Page) => page.textContent('[data-testid=note-count]');

  it(
    '450 notes: pages in while scrolling, searches, and keeps a dragged custom order on disk',
    async () => {
      const nb = await notebook(450);
      const page = await open(nb);
      expect(await countText(page)).toBe('Notes 450');
      // The first page only: 200 entries of 96 pixels, windowed.
      expect(await page.$eval('[data-virtual-list]', (e) => e.getBoundingClientRect().height)).toBe(200 * 96);
      expect((await rowIds(page)).length).toBeLessThan(50);
      // Later pages hold newer notes, which sort above the loaded ones: sweep top to bottom
      // until every note has been on screen.
      const seen = new Set<string>();
      const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      for (let pass = 0; pass < 6 && seen.size < 450; pass++) {
        await page.$eval('.qm-note-scroll', (el) => el.scrollTo(0, 0));
        for (let atEnd = false; !atEnd; ) {
          await frames();
          for (const id of await rowIds(page)) seen.add(id);
          atEnd = await page.$eval('.qm-note-scroll', (el) => {
            const end = el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
            el.scrollBy(0, 600);
            return end;
          });
        }
        await expect.poll(() => page.textContent('.qm-note-sentinel')).toBe('');
      }
      expect(seen.size).toBe(450);
      // A query keeps the matching notes, highlighted.
      await page.click('[data-testid=note-search-toggle]');
      await page.fill('[data-testid=note-search-input]', 'zebra');
      await expect.poll(() => page.$$eval('[data-testid=note-item]', (els) => els.length)).toBe(9);
      expect(
        await page.$$eval('[data-testid=note-item] mark', (els) => [...new Set(els.map((e) => e.textContent!.toLowerCase()))]),
      ).toEqual(['zebra']);
      await page.fill('[data-testid=note-search-input]', '');
      await page.click('[data-testid=note-search-toggle]');
      // Custom sort, then drag X above Y.
      await page.click('[data-testid=note-sort-menu]');
      await page.click('[data-sort-field=custom]');
      await page.$eval('.qm-note-scroll', (el) => el.scrollTo(0, 0));
      await expect.poll(async () => (await rowIds(page))[0]).toBe(id8(449));
      const x = id8(445);
      const y = id8(448);
      const from = (await page.locator(`[data-note-id="${x}"]`).boundingBox())!;
      const to = (await page.locator(`[data-note-id="${y}"]`).boundingBox())!;
      await page.mouse.move(from.x + 20, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + 20, from.y + from.height / 2 - 10, { steps: 3 });
      await page.mouse.move(to.x + 20, to.y + 5, { steps: 5 });
      await page.mouse.up();
      await expect.poll(async () => (await rowIds(page)).slice(0, 3)).toEqual([id8(449), x, y]);
      // The order is in `.orderindex` on disk, scope "nb:" + the notebook id, X before Y.
      const onDisk = () => {
        const file = join(nb, '.orderindex');
        if (!existsSync(file)) return null;
        const doc = JSON.parse(readFileSync(file, 'utf8')) as { orders: { scope: string; noteIds: string[] }[] };
        const ids = doc.orders.find((o) => o.scope === 'nb:NB')?.noteIds ?? [];
        return ids.indexOf(x) >= 0 && ids.indexOf(x) < ids.indexOf(y);
      };
      await expect.poll(onDisk, { timeout: scaled(10_000) }).toBe(true);
      // The sort setting is written a moment after the change; then reload.
      await expect.poll(() => metaValue(nb, 'default_sort_mode'), { timeout: scaled(10_000) }).toBe('custom');
      await page.reload();
      await page.waitForSelector('[data-testid=note-item]');
      // A custom order sorts once all 450 rows are in, which takes more than a second when loaded.
      await expect.poll(async () => (await rowIds(page)).slice(0, 3), { timeout: scaled(10_000) }).toEqual([id8(449), x, y]);
      await page.close();
    },
    scaled(90_000),
  ); // 450 rows scrolled and dragged: slow on a loaded machine

  it('windows 101 notes but not 100; Shift range and Ctrl+A are counted; the view is kept', async () => {
    for (const [n, windowed] of [
      [100, false],
      [101, true],
    ] as const) {
      const page = await open(await notebook(n));
      expect(await page.$$eval('[data-virtual-list]', (e) => e.length), `${n} notes`).toBe(windowed ? 1 : 0);
      await page.close();
    }
    const nb = await notebook(101);
    const page = await open(nb);
    const ids = await rowIds(page);
    await page.click(`[data-note-id="${ids[1]}"]`);
    await page.click(`[data-note-id="${ids[4]}"]`, { modifiers: ['Shift'] });
    await expect.poll(() => page.textContent('[data-testid=note-multi-selected]')).toBe('· 4 selected');
    await page.click(`[data-note-id="${ids[6]}"]`, { modifiers: ['Control'] });
    await expect.poll(() => page.textContent('[data-testid=note-multi-selected]')).toBe('· 5 selected');
    await page.keyboard.press('Control+a');
    await expect.poll(() => page.textContent('[data-testid=note-multi-selected]')).toBe('· 101 selected');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.$('[data-testid=note-multi-selected]')).toBeNull();
    await page.click('[data-testid=note-view-menu]');
    await page.click('[data-view-mode=compact]');
    await expect.poll(() => page.$eval('[data-testid=note-item]', (e) => e.getBoundingClientRect().height)).toBe(40);
    await expect.poll(() => metaValue(nb, 'default_view_mode'), { timeout: scaled(10_000) }).toBe('compact');
    await page.reload();
    await page.waitForSelector('[data-testid=note-item]');
    await expect.poll(() => page.$eval('[data-testid=note-item]', (e) => e.getBoundingClientRect().height)).toBe(40);
    await page.close();
  });

  it('the global search ranks titles before bodies, moves with the arrows and opens with Enter', async () => {
    const nb = await seedNotebook(join(root, `nb${++count}`), 30, {
      title: (i) => (i === 3 ? 'Walrus notes' : `Note ${i}`),
      content: (i) => (i === 12 || i === 20 ? `<p>a walrus &amp; more</p>` : `<p>body ${i}</p>`),
    });
    await call('notes_db_close', { notebookPath: nb });
    const page = await open(nb);
    await page.click('[data-testid=open-global-search]');
    await page.waitForSelector('[data-testid=global-search-input]:focus');
    expect(await page.textContent('[data-testid=global-search]')).toContain('Enter a search keyword');
    // One change for the whole word: typed letter by letter on a slow machine, a run for a
    // shorter prefix could answer first and a later one would start again at the top.
    await page.fill('[data-testid=global-search-input]', 'WALRUS');
    const results = () =>
      page.$$eval('[data-testid=global-search-result]', (els) =>
        els.map((e) => [e.querySelector('.qm-badge')!.textContent, e.querySelector('mark')?.textContent ?? '']),
      );
    await expect.poll(results).toEqual([
      ['Title', 'Walrus'],
      ['Body', 'walrus'],
      ['Body', 'walrus'],
    ]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.$('[data-testid=global-search]')).toBeNull();
    expect([id8(12), id8(20)]).toContain(await page.getAttribute('[data-selected-note]', 'data-selected-note'));
    await page.click('[data-testid=open-global-search]');
    await page.keyboard.type('nothing-like-this');
    await expect.poll(() => page.textContent('[data-testid=global-search]')).toContain('No notes matching "nothing-like-this" were found');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.$('[data-testid=global-search]')).toBeNull();
    await page.close();
  });

  it('the context menu and the Delete key move notes to the trash after asking', async () => {
    const nb = await notebook(8);
    const page = await open(nb);
    const read = async (name: string) => JSON.parse((await page.getAttribute(`[data-${name}]`, `data-${name}`))!) as string[];
    const ids = await rowIds(page);
    await page.click(`[data-note-id="${ids[2]}"]`, { button: 'right' });
    const items = await page.$$eval('[data-testid=note-context-menu] button', (els) => els.map((e) => e.textContent?.trim()));
    expect(items).toEqual([
      'Copy Note Link',
      'Export as Markdown',
      'Refresh thumbnail',
      'Pin',
      'Open in Window',
      'Duplicate Note',
      'Move to Trash',
    ]);
    await page.click('[data-testid=note-context-menu] >> text=Move to Trash');
    await expect.poll(() => read('deleted')).toEqual([ids[2]]);
    expect(await read('questions')).toEqual([`Move "Note 5" to the Trash?`]);
    expect(await page.$('[data-testid=note-context-menu]')).toBeNull();
    // Six selected: five titles and the rest as a count.
    await page.click(`[data-note-id="${ids[0]}"]`);
    await page.click(`[data-note-id="${ids[5]}"]`, { modifiers: ['Shift'] });
    await page.keyboard.press('Delete');
    await expect.poll(async () => (await read('deleted')).length).toBe(7);
    expect((await read('questions'))[1]).toBe('Move 6 selected notes to trash?\n\nZebra 7\nNote 6\nNote 5\nNote 4\nNote 3\n…and 1 more');
    expect(await page.$('[data-testid=note-multi-selected]')).toBeNull();
    // The Delete key asks in the language shown now, not in the one of the render that bound it.
    await page.click(`[data-note-id="${ids[7]}"]`);
    const englishCount = await countText(page);
    await page.evaluate(() =>
      (window as unknown as { noteListPage: { store(): { setState(s: { appLanguage: string }): void } } }).noteListPage
        .store()
        .setState({ appLanguage: 'ja' }),
    );
    await expect.poll(() => countText(page)).not.toBe(englishCount);
    await page.keyboard.press('Delete');
    await expect.poll(async () => (await read('questions')).length).toBe(3);
    await loadLanguage('ja');
    const [jaBefore] = translate('ja', 'notelist.delete_confirm_single', { title: '\u0000' }).split('\u0000');
    expect((await read('questions'))[2]!.startsWith(jaBefore!)).toBe(true);
    await page.close();
  });

  it('pins one note, then flips two selected ones in one batch, into the settings file and `.pinindex`', async () => {
    const nb = await notebook(4);
    const page = await open(nb);
    const ids = await rowIds(page);
    const pinned = () => (JSON.parse(readFileSync(join(nb, '.notebookinfo'), 'utf8')) as { pinnedNoteIds?: string[] }).pinnedNoteIds;
    await page.click(`[data-note-id="${ids[1]}"]`, { button: 'right' });
    await page.click('[data-testid=note-context-menu] [data-menu-item=pin]');
    await expect.poll(pinned).toEqual([ids[1]]);
    await page.waitForSelector('text=Pinned');

    // The pinned note and another: each flips against the pins as they were.
    await page.click(`[data-note-id="${ids[1]}"]`, { modifiers: ['Control'] });
    await page.click(`[data-note-id="${ids[3]}"]`, { modifiers: ['Control'] });
    await page.click(`[data-note-id="${ids[3]}"]`, { button: 'right' });
    expect((await page.textContent('[data-testid=note-context-menu] [data-menu-item=pin]'))?.trim()).toBe('Pin (2)');
    await page.click('[data-testid=note-context-menu] [data-menu-item=pin]');
    await expect.poll(pinned).toEqual([ids[3]]);
    const items = (JSON.parse(readFileSync(join(nb, '.pinindex'), 'utf8')) as { pins: { noteId: string; pinned: boolean }[] }).pins;
    expect(items.map((p) => [p.noteId, p.pinned]).sort()).toEqual(
      [
        [ids[1], false],
        [ids[3], true],
      ].sort(),
    );
    await page.close();
  });

  it('a quiet re-read of the list (after an outside change) keeps it where the person scrolled, with no loading state between', async () => {
    const nb = await seedNotebook(join(root, `nb${++count}`), 180, { title: (i) => `Note ${i}` });
    await call('notes_db_close', { notebookPath: nb });
    const page = await open(nb);
    const target = id8(30);
    await page.evaluate((id) => (window as unknown as { showNote(id: string): void }).showNote(id), target);
    const place = () =>
      page.evaluate((id) => {
        const row = document.querySelector(`[data-note-id="${id}"]`)?.getBoundingClientRect();
        const pane = document.querySelector('.qm-note-scroll')!;
        const box = pane.getBoundingClientRect();
        return { shown: !!row && row.top >= box.top && row.bottom <= box.bottom, scrollTop: pane.scrollTop };
      }, target);
    await expect.poll(async () => (await place()).shown).toBe(true);
    const before = await place();
    const loadingSeen = await page.evaluate(async () => {
      let seen = false;
      const watch = new MutationObserver(() => {
        if (document.querySelector('[data-testid=note-list-loading]')) seen = true;
      });
      watch.observe(document.body, { childList: true, subtree: true });
      const s = (window as unknown as { noteListPage: { store(): { getState(): { refreshNotesBackground(id: string): Promise<void> } } } })
        .noteListPage;
      await s.store().getState().refreshNotesBackground('NB');
      // The rows of the fresh entries, drawn.
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      watch.disconnect();
      return seen;
    });
    expect(loadingSeen).toBe(false);
    expect(await place()).toEqual(before);
    await page.close();
  });

  it('brings a note of the windowed part into view, and copies a link with its title escaped', async () => {
    const nb = await seedNotebook(join(root, `nb${++count}`), 180, { title: (i) => (i === 2 ? 'a <b> & c' : `Note ${i}`) });
    await call('notes_db_close', { notebookPath: nb });
    const page = await open(nb);
    const target = id8(30); // line 149 of the list, far below the first rendered lines
    expect(await page.$(`[data-note-id="${target}"]`)).toBeNull();
    await page.evaluate((id) => (window as unknown as { showNote(id: string): void }).showNote(id), target);
    const inView = () =>
      page.evaluate((id) => {
        const row = document.querySelector(`[data-note-id="${id}"]`);
        const pane = document.querySelector('.qm-note-scroll')!.getBoundingClientRect();
        if (!row) return false;
        const r = row.getBoundingClientRect();
        return r.top >= pane.top && r.bottom <= pane.bottom;
      }, target);
    await expect
      .poll(inView)
      .toBe(true)
      .catch(async (e: unknown) => {
        // What the list held when the note never came into view.
        const state = await page.evaluate((id) => {
          const s = (window as unknown as { noteListPage: { store(): { getState(): Record<string, unknown> } } }).noteListPage
            .store()
            .getState();
          const notes = s.notes as { id: string }[];
          const sc = document.querySelector('.qm-note-scroll')!;
          const row = document.querySelector(`[data-note-id="${id}"]`);
          return {
            selected: s.selectedNoteId,
            notes: notes.length,
            index: notes.findIndex((n) => n.id === id),
            fullyLoaded: (s.isFullyLoaded as Map<string, boolean>).get('NB') ?? null,
            fullLoadState: s.fullLoadState,
            rows: document.querySelectorAll('[data-testid=note-item]').length,
            windowed: document.querySelector('[data-virtual-list]') !== null,
            scrollTop: sc.scrollTop,
            scrollHeight: sc.scrollHeight,
            row: row ? { top: row.getBoundingClientRect().top, pane: sc.getBoundingClientRect().top } : null,
          };
        }, target);
        throw new Error(`${String(e)}; the list: ${JSON.stringify(state)}`, { cause: e });
      });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
    await page.evaluate((id) => (window as unknown as { showNote(id: string): void }).showNote(id), id8(2));
    await expect.poll(() => page.$(`[data-note-id="${id8(2)}"]`), { timeout: scaled(10_000) }).not.toBeNull();
    await page.click(`[data-note-id="${id8(2)}"]`, { button: 'right' });
    await page.click('[data-testid=note-context-menu] >> text=Copy Note Link');
    const read = () =>
      page.evaluate(async () => {
        const [item] = await navigator.clipboard.read();
        return { html: await (await item!.getType('text/html')).text(), plain: await (await item!.getType('text/plain')).text() };
      });
    await expect.poll(read).toEqual({
      html: expect.stringContaining(`<a href="quillmar://note/P-1/${id8(2)}">a &lt;b&gt; &amp; c</a>`),
      plain: `quillmar://note/P-1/${id8(2)}`,
    });
    await page.close();
  });
});
