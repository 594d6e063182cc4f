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

/** Opens the encryption set-up of a notebook from its menu and submits the form with a password and a mask name. */
export async function submitEncryptionSetup(
  page: Page,
  notebookId: string,
  options: { password?: string; maskName?: string; timeout?: number } = {},
): Promise<void> {
  const wait = { timeout: options.timeout ?? 30_000 };
  const password = options.password ?? 'pw123456';
  await page.click(`[data-notebook-id="${notebookId}"]`, { button: 'right' });
  await page.click('[data-testid=menu-setup-encryption]', wait);
  await page.waitForSelector('[data-testid=encryption-form]', wait);
  await page.fill('[data-testid=encryption-password]', password);
  await page.fill('[data-testid=encryption-password-confirm]', password);
  await page.fill('[data-testid=encryption-mask-name]', options.maskName ?? 'Recipes');
  await page.click('[data-testid=encryption-submit]');
}
