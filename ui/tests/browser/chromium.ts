// Debian's Chromium for the browser tests: where it is and how each test starts it.

import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { WAIT } from '../timeouts';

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
export async function closePageNotice(page: Page): Promise<{ title: string | null; message: string }> {
  const { title, message } = await answerPageDialog(page, true, 'page-notice');
  return { title, message };
}

/** What the window's own question or notice showed before it was answered. */
export interface PageDialogShown {
  title: string | null;
  message: string;
  /** Drawn as an action that destroys something. */
  warning: boolean;
  /** The text of its action (of a notice, its one button). */
  okLabel: string | null;
}

/**
 * Waits for the window's own question (`page-question`) or notice (`page-notice`), reads it and
 * answers it: its action when `yes`, else Cancel (a notice has only its button). Settles once that
 * dialog is gone.
 */
export async function answerPageDialog(
  page: Page,
  yes: boolean,
  testId: 'page-question' | 'page-notice' = 'page-question',
): Promise<PageDialogShown> {
  const dialog = await page.waitForSelector(`[data-testid=${testId}]`, WAIT);
  const title = await dialog.$eval('.qm-confirm-body', (body) => body.parentElement?.querySelector('h2')?.textContent ?? null);
  const message = await pageDialogText(page, testId);
  const button = testId === 'page-notice' ? 'page-notice-ok' : yes ? 'page-question-ok' : 'page-question-cancel';
  const action = await dialog.$('.qm-dialog-actions button:last-child');
  const warning = (await action?.evaluate((b) => b.classList.contains('qm-danger'))) ?? false;
  const okLabel = (await action?.textContent()) ?? null;
  await page.click(`[data-testid=${testId}] [data-testid=${button}]`);
  await dialog.waitForElementState('hidden', WAIT);
  return { title, message, warning, okLabel };
}
