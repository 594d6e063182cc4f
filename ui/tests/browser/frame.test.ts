// The frame of the windows in Debian's Chromium against `quillmar --serve`: the first
// paint, the theme followed across windows, the page's own title bar, a note window's
// save-and-close, and the exit from the bar's close button. Screenshots are kept in
// test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { CHROMIUM } from './chromium';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
const LIGHT_BG = 'rgb(245, 245, 247)';
const DARK_BG = 'rgb(28, 28, 30)';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('window frame in chromium', () => {
  let ui: BuiltUi;
  let host: ServeHandle;
  let context: BrowserContext;

  // Page errors fail the test they happen in. The serve host has no web view to change, so
  // each page's two mount-time commands fail, and say so.
  const failures: string[] = [];
  const warnings = new Map<Page, string[]>();
  // Resolved once the page's connection to the host has carried its first message in: the
  // page then listens for its window's events, which the host sends only to pages connected.
  const connected = new Map<Page, Promise<void>>();
  const pageAt = async (path: string, options: { fakeClock?: boolean } = {}): Promise<Page> => {
    const page = await context.newPage();
    connected.set(page, new Promise((resolve) => page.on('websocket', (ws) => ws.once('framereceived', () => resolve()))));
    if (options.fakeClock) await page.clock.install();
    page.on('pageerror', (e) => failures.push(String(e)));
    warnings.set(page, []);
    page.on('console', (m) => {
      if (m.type() === 'warning' && m.text().startsWith('suppress_')) warnings.get(page)!.push(m.text());
    });
    const url = new URL(host.url);
    await page.goto(`${url.origin}${path}${path.includes('?') ? '&' : '?'}token=${url.searchParams.get('token')}`);
    return page;
  };
  const background = (page: Page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const shot = (page: Page, name: string) => page.screenshot({ path: join(SHOTS, `${name}.png`) });

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await loadLanguage('en');
    ui = await startBuiltUi();
    ({ host, context } = ui);
  }, scaled(120_000));

  afterAll(() => ui?.stop());

  afterEach(() => {
    expect(failures.splice(0)).toEqual([]);
  });

  it('paints light from kq-theme before any module runs', async () => {
    const page = await pageAt('/');
    await page.evaluate(() => localStorage.setItem('kq-theme', 'light'));
    // Hold the page's module back: what shows meanwhile is the first paint.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await page.route(/\/assets\/main-[^/]+\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.reload({ waitUntil: 'commit' });
    await page.waitForFunction(() => document.body !== null && getComputedStyle(document.body).backgroundColor !== 'rgba(0, 0, 0, 0)');
    expect(await page.evaluate(() => [document.documentElement.className, document.getElementById('root')!.childElementCount])).toEqual([
      'theme-light',
      0,
    ]);
    expect(await background(page)).toBe(LIGHT_BG);
    await shot(page, 'first-paint-light');
    release();
    await page.waitForSelector('[data-testid=frame-title]');
    expect(await background(page)).toBe(LIGHT_BG);
    await page.evaluate(() => localStorage.removeItem('kq-theme'));
    await page.close();
  });

  it('recolours the main window and a note window when another window announces the theme', async () => {
    const main = await pageAt('/');
    const note = await pageAt(
      `/note-window.html?noteId=t1&notebookId=nb&windowLabel=note-t1&encrypted=0&noteTitle=${encodeURIComponent(encodeURIComponent('A & B = 100%'))}`,
    );
    await main.waitForSelector('[data-testid=frame-title]');
    await note.waitForSelector('[data-testid=note-title]');
    expect(await note.textContent('[data-testid=note-title]')).toBe('A & B = 100%');
    for (const p of [main, note]) {
      expect(await background(p)).toBe(DARK_BG);
      await p.evaluate(() => ((window as unknown as { stillHere: boolean }).stillHere = true));
    }
    for (const p of [main, note]) await connected.get(p);
    const other = await host.connect('/?compact=1&notebookId=other');
    await other.emit('kq-theme-changed', { theme: 'light' }, '*');
    for (const p of [main, note]) {
      await expect.poll(() => background(p)).toBe(LIGHT_BG);
      expect(await p.evaluate(() => (window as unknown as { stillHere?: boolean }).stillHere)).toBe(true);
    }
    // The two commands fail on their own time, answered by the host after the page mounted.
    for (const p of [main, note]) {
      await expect
        .poll(() => [...warnings.get(p)!].sort(), { timeout: scaled(15_000) })
        .toEqual(['suppress_browser_accelerator_keys failed', 'suppress_clipboard_read_prompt failed']);
    }
    await shot(main, 'theme-main-light');
    await shot(note, 'theme-note-light');
    await other.emit('kq-theme-changed', { theme: 'dark' }, '*');
    await expect.poll(() => background(note)).toBe(DARK_BG);
    await note.close();
    await main.close();
  });

  it('a note window asked twice reports twice, acknowledges once and closes', async () => {
    // The page's clock is stopped before the requests, so both are in before the window's
    // save-and-close goes on.
    const note = await pageAt('/note-window.html?noteId=g1&notebookId=nb&windowLabel=note-g1&encrypted=0&noteTitle=x', { fakeClock: true });
    await note.waitForSelector('[data-testid=note-title]');
    const lock = await host.connect('/?compact=1&notebookId=locker');
    const received: unknown[] = [];
    const acks: unknown[] = [];
    await lock.listen('gate-save-received', (p) => received.push(p));
    await lock.listen('saved-and-closing', (p) => acks.push(p));
    const closed = host.nextOutput((l) => l.closed === 'note-g1');
    // The page listens from its mount and its connection on; a request before both would go
    // unheard (under load the title shows before the page's connection is open).
    await expect.poll(() => note.evaluate(() => document.querySelector('[data-testid=note-title]') !== null)).toBe(true);
    await connected.get(note);
    await note.clock.pauseAt(Date.now() + 1_000);
    await lock.emit('gate-save-and-close', null, 'note-g1');
    await lock.emit('gate-save-and-close', null, 'note-g1');
    await expect.poll(() => received.length).toBe(2);
    expect(acks).toEqual([]);
    await note.clock.runFor(1_000);
    expect(await closed).toEqual({ closed: 'note-g1' });
    await expect.poll(() => acks.length).toBe(1);
    expect(received[0]).toMatchObject({ label: 'note-g1', dirty: false, instanceId: expect.any(String) });
    expect(received[1]).toEqual(received[0]);
    expect(acks).toEqual([{ label: 'note-g1', noteId: null, notebookId: null }]);
    await note.close();
  });

  it('a collapsed sidebar gives the undecorated main window its own bar, whose maximise turns into restore, and whose close ends the app', async () => {
    const setup = await host.connect('/?compact=1&notebookId=setup');
    await setup.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'sidebarLayout', value: 'collapsed' });
    const main = await pageAt('/');
    await main.waitForSelector('[data-testid=custom-titlebar]');
    expect(await main.evaluate(() => document.documentElement.hasAttribute('data-custom-titlebar'))).toBe(true);
    expect(await main.evaluate(() => getComputedStyle(document.getElementById('root')!).paddingTop)).toBe('32px');
    const maximize = main.locator('[data-testid=titlebar-maximize]');
    expect(await maximize.getAttribute('title')).toBe(translate('en', 'common.maximize'));
    await shot(main, 'titlebar');
    await maximize.click();
    await expect.poll(() => maximize.getAttribute('data-maximized')).toBe('true');
    expect(await maximize.getAttribute('title')).toBe(translate('en', 'common.restore'));
    await shot(main, 'titlebar-maximized');

    // The exit shows its overlay on the way; watch for it before closing.
    await main.evaluate(() => {
      const seen = ((window as unknown as { overlaySeen: string[] }).overlaySeen = [] as string[]);
      new MutationObserver(() => {
        const o = document.querySelector('[data-testid=blocking-overlay]');
        if (o) seen.push(o.getAttribute('data-state') ?? '');
      }).observe(document.body, { childList: true, subtree: true, attributes: true });
    });
    const closed = host.nextOutput((l) => l.closed === 'main');
    await main.click('[data-testid=titlebar-close]');
    expect(await closed).toEqual({ closed: 'main' });
    expect(await main.evaluate(() => (window as unknown as { overlaySeen: string[] }).overlaySeen.includes('waiting'))).toBe(true);
    await main.close();
  });
});
