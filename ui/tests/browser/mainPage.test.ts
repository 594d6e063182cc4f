// The main page in Debian's Chromium, served by `quillmar --serve`: the frame renders from
// the catalogue and changing the language changes its texts.

import { existsSync } from 'node:fs';
import { type BrowserContext } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { LANGUAGE_CODES, loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { CHROMIUM } from './chromium';
import { scaled } from '../timeouts';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('main page in chromium', () => {
  let ui: BuiltUi;
  let host: ServeHandle;
  let context: BrowserContext;

  beforeAll(async () => {
    for (const code of LANGUAGE_CODES) await loadLanguage(code);
    ui = await startBuiltUi();
    ({ host, context } = ui);
  }, scaled(120_000));

  afterAll(() => ui?.stop());

  it('switches the language and the texts follow the catalogue, fetching each language when chosen', async () => {
    const page = await context.newPage();
    const failures: string[] = [];
    page.on('pageerror', (e) => failures.push(String(e)));
    const languagesFetched: string[] = [];
    page.on('request', (r) => {
      const m = /\/assets\/([a-z]{2})-[\w-]+\.js$/.exec(new URL(r.url()).pathname);
      if (m) languagesFetched.push(m[1]);
    });
    await page.goto(host.url);
    await expect.poll(() => page.textContent('[data-testid=frame-title]')).toBe('Quillmar');
    expect(await page.title()).toBe('Quillmar');
    const description = () => page.textContent('[data-testid=vault-setup-description]');
    expect(await description()).toBe(translate('en', 'vault_setup.description'));
    // The first page fetches its own language and the Japanese fallback, nothing else.
    expect(languagesFetched.sort()).toEqual(['en', 'ja']);
    for (const code of ['ja', 'de', 'pt'] as const) {
      await page.selectOption('[data-testid=language-select]', code);
      await expect.poll(description).toBe(translate(code, 'vault_setup.description'));
      expect(await page.textContent('.qm-language span')).toBe(translate(code, 'settings.language_label'));
    }
    expect(languagesFetched.sort()).toEqual(['de', 'en', 'ja', 'pt']);
    expect(failures).toEqual([]);
  });

  it('talks to the back end from the page over the host bridge', async () => {
    const page = await context.newPage();
    await page.goto(host.url);
    await page.waitForSelector('[data-testid=frame-title]');
    // The page itself holds only the cookie now; its socket must be accepted with it.
    const rejection = await page.evaluate(async () => {
      const res = await fetch('/__serve/ws');
      const { ws } = await res.json();
      return await new Promise<string>((resolve) => {
        const sock = new WebSocket(ws + '/');
        sock.onopen = () => sock.send(JSON.stringify({ id: 1, cmd: 'nope', args: {} }));
        sock.onmessage = (ev) => resolve(JSON.parse(ev.data).err);
        sock.onerror = () => resolve('socket failed');
      });
    });
    expect(rejection).toBe('Command nope not found');
  });

  it('applies the light theme before the first paint only for exactly "light"', async () => {
    const page = await context.newPage();
    await page.goto(host.url);
    for (const [value, light] of [
      ['light', true],
      ['Light', false],
      ['dark', false],
    ] as const) {
      await page.evaluate((v) => localStorage.setItem('kq-theme', v), value);
      await page.reload();
      expect(await page.evaluate(() => document.documentElement.classList.contains('theme-light'))).toBe(light);
    }
  });
});
