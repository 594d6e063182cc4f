// Debian's Chromium for the browser tests: where it is and how each test starts it.

import { chromium, type BrowserContext, type Page } from 'playwright-core';

export const CHROMIUM = process.env.QUILLMAR_CHROMIUM ?? '/usr/bin/chromium';

/** A headless browser with its own profile folder and nothing running in the background; `timezoneId` sets the pages' time zone. */
export function launchChromium(profile: string, options: { timezoneId?: string } = {}): Promise<BrowserContext> {
  return chromium.launchPersistentContext(profile, {
    ...options,
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** A 1280 x 800 page of a fresh browser opened at `url`, collecting the page's uncaught errors. */
export async function openChromiumPage(profile: string, url: string): Promise<{ context: BrowserContext; page: Page; errors: string[] }> {
  const context = await launchChromium(profile);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  return { context, page, errors };
}

/** The lines of the window's own question or notice (`page-question`, `page-notice`), one per line of its text. */
export const pageDialogText = (page: Page, testId: 'page-question' | 'page-notice') =>
  page.$$eval(`[data-testid=${testId}] .qm-confirm-body p`, (ps) => ps.map((p) => p.textContent).join('\n'));

/** The window's own question as it shows: its heading, its lines and the labels of its two buttons. */
export const pageQuestion = (page: Page) =>
  page.$eval('[data-testid=page-question]', (box) => ({
    title: box.querySelector('h2')?.textContent ?? null,
    message: Array.from(box.querySelectorAll('.qm-confirm-body p'), (p) => p.textContent).join('\n'),
    ok: box.querySelector('[data-testid=page-question-ok]')?.textContent ?? null,
    cancel: box.querySelector('[data-testid=page-question-cancel]')?.textContent ?? null,
  }));

/** Waits for the window's own notice, reads its heading and lines, and closes it with its button. */
export async function closePageNotice(page: Page, wait: { timeout: number }): Promise<{ title: string | null; message: string }> {
  const box = await page.waitForSelector('[data-testid=page-notice]', wait);
  const shown = {
    title: await box.$eval('h2', (h) => h.textContent).catch(() => null),
    message: await pageDialogText(page, 'page-notice'),
  };
  await page.click('[data-testid=page-notice-ok]');
  await page.waitForSelector('[data-testid=page-notice]', { ...wait, state: 'detached' });
  return shown;
}
