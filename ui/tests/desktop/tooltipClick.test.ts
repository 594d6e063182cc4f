// A real click in the desktop window reaches a button that the toolkit's tooltip of the
// control before it covers: the tooltip is a window of GTK's own above the page, which the
// page cannot see. The search toggle's tooltip covers the image search button below it.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';
import { centreOf, coveringWindows, desktopTools, mouseClick, screenPoint, startDesktop, waitFor, type Desktop } from './desktopHost';
import { seedPlainVault } from './seedVault';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('a real click beside a tooltip in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-tooltip-'));
  let desktop: Desktop;
  beforeAll(async () => {
    await loadLanguage('en');
    await seedPlainVault(root, join(root, 'data'), join(root, 'vault'), 1);
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'waits until the tooltip over the button is gone, and the click opens the image search',
    async () => {
      const s = await desktop.launch(['--data-dir', join(root, 'data')]);
      await s.find('[data-testid=note-item]', 30_000);
      const win = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', win]);
      await mouseClick(desktop, s, win, '[data-testid=note-search-toggle]');
      await s.find('[data-testid=prismel-open]', 30_000);
      // The pointer moves a little on the toggle and rests there until its tooltip covers the button.
      const toggle = await centreOf(s, '[data-testid=note-search-toggle]');
      const button = screenPoint(desktop, win, await centreOf(s, '[data-testid=prismel-open]'));
      desktop.x('xdotool', ['mousemove', '--window', win, String(toggle.x + 1), String(toggle.y)]);
      await waitFor("the toggle's tooltip over the image search button", () =>
        coveringWindows(desktop, win, button).length > 0 ? true : null,
      );
      await mouseClick(desktop, s, win, '[data-testid=prismel-open]');
      await s.find('[data-testid=prismel-select-all]', 30_000);
      expect(coveringWindows(desktop, win, button)).toEqual([]);
      await s.end();
    },
    scaled(180_000),
  );
});
