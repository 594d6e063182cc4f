// The sidebar's forms as a person fills them in the browser tests.

import type { Page } from 'playwright-core';

/** Makes a notebook from the sidebar's form (a diary one when asked) and waits until it is selected. */
export async function createNotebookByClicks(page: Page, name: string, options: { theme?: 'diary'; timeout?: number } = {}): Promise<void> {
  await page.click('[data-testid=notebook-create]');
  await page.keyboard.type(name);
  if (options.theme) await page.click(`[data-testid=notebook-create-theme-${options.theme}]`);
  await page.click('[data-testid=notebook-create-submit]');
  await page.waitForSelector('[data-testid=notebook-item][aria-selected=true]', { timeout: options.timeout ?? 30_000 });
}
