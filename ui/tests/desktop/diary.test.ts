// The diary in the program's own WebKitGTK window under a virtual X server: a diary notebook
// made from the sidebar shows the diary view, a post typed there is listed and stored, and a
// double-click on the notebook's row opens the compact post window, which the window
// manager's close then shuts. Screenshots are kept in test-artifacts/<run>/screenshots.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedPlainVault } from './seedVault';
import { KEY, desktopTools, pressAt, startDesktop, waitFor, type Desktop } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
const JAPANESE = /[\u3040-\u30ff\u4e00-\u9fff]/;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('the diary in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-diary-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await seedPlainVault(root, data, vault, 1);
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const visible = () => desktop.windows();

  it(
    'makes a diary notebook, posts with Ctrl+Enter, and opens and closes its compact window',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=vault-open][data-loaded=true]', 30_000);
      const main = await desktop.window();

      await s.click('[data-testid=notebook-create]');
      await s.type('[data-testid=notebook-create-name]', 'Days');
      await s.click('[data-testid=notebook-create-theme-diary]');
      await s.click('[data-testid=notebook-create-submit]');
      await s.find('[data-testid=diary-view]', 30_000);

      // Typed into the post box and sent with its shortcut.
      await s.click('[data-testid=diary-post-text]');
      await s.keys('hello from the desktop');
      await s.keys(`${KEY.control}${KEY.enter}${KEY.control}`);
      await waitFor(
        'the posted entry',
        () =>
          s.run<boolean>(
            `return [...document.querySelectorAll('[data-testid=diary-entry]')].some((e) => e.textContent.includes('hello from the desktop')) || null`,
          ),
        30_000,
      );
      await waitFor('the post box to empty', () =>
        s.run<boolean>(`return document.querySelector('[data-testid=diary-post-text]').value === '' || null`),
      );
      expect(await s.run<string>(`return document.querySelector('[data-testid=diary-view]').textContent`)).not.toMatch(JAPANESE);
      desktop.x('import', ['-window', main, join(SHOTS, 'diary-desktop.png')]);

      // A double-click on the notebook's row opens the compact window beside the main one.
      const at = await s.run<{ x: number; y: number }>(
        `const r = [...document.querySelectorAll('[data-testid=notebook-item]')].find((e) => e.textContent.includes('Days')).getBoundingClientRect(); return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };`,
      );
      await pressAt(desktop, main, at, ['--repeat', '2', '--delay', '80', '1']);
      const compact = await waitFor('the compact window', () => visible().find((w) => w !== main) ?? null, 30_000).catch((e: unknown) => {
        throw new Error(`${String(e)}; windows shown: ${JSON.stringify(desktop.shown())}; ${desktop.output()}`);
      });
      // Its page paints: the window is no longer one flat colour.
      const shot = join(SHOTS, 'diary-desktop-compact.png');
      await waitFor(
        'the compact page to paint',
        () => {
          desktop.x('import', ['-window', compact, shot]);
          return Number(desktop.x('convert', [shot, '-format', '%k', 'info:']).trim() || '0') > 8 ? true : null;
        },
        30_000,
      );

      // Nothing typed there: the window manager's close shuts it without a question.
      desktop.closeButton(compact);
      await waitFor('the compact window to close', () => (visible().includes(compact) ? null : true), 30_000);
      expect(visible()).toContain(main);
      await s.end();
    },
    scaled(180_000),
  );
});
