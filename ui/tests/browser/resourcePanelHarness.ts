// Opens the page that holds only the resource panel, on one note of an encrypted notebook
// whose key the page makes, and points this process's database calls at that notebook.

import type { Page } from 'playwright-core';
import { registerNotesDbKeyProvider } from '../../client/sessions';
import type { BuiltUi } from './builtUi';
import { scaled } from '../timeouts';

export const PANEL_PAGE = 'tests/browser/resourcePanelPage.html';

export async function openEncryptedPanel(
  ui: BuiltUi,
  at: { nb: string; nbId: string; noteId: string; folder: string },
): Promise<{ page: Page; errors: string[] }> {
  const page = await ui.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.setViewportSize({ width: 900, height: 600 });
  const url = new URL(ui.host.url);
  url.pathname = `/${PANEL_PAGE}`;
  for (const [k, v] of Object.entries({ nb: at.nb, nbid: at.nbId, note: at.noteId, folder: at.folder })) url.searchParams.set(k, v);
  await page.goto(url.toString());
  await page.waitForSelector('[data-testid=resource-empty]', { timeout: scaled(30_000) });
  registerNotesDbKeyProvider((path) => (path === at.nb ? { kind: 'unlocked-notebook', notebookId: at.nbId } : { kind: 'plain' }));
  return { page, errors };
}
