// A note of an encrypted notebook in the program's own WebKitGTK window under a virtual X
// server: the main window unlocks the notebook through its dialog, a double-click opens the
// note's window, which attaches to the key and shows the body; closing it by the window
// manager saves the words typed there. The screenshot is kept in test-artifacts/<run>/screenshots.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedEncryptedVault } from './seedVault';
import { clickToTextEnd, desktopTools, typedTextShown, startDesktop, waitFor, waitForDrawn, type Desktop } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
const NB = 'ENCDESK1';
const NOTE = 'ENCNOTE1';
// The body's first line, below the title and the toolbar of a 780 x 600 window.
const BODY_LINE = '80x26+14+150';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('a note window of an encrypted notebook in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-notewin-enc-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await seedEncryptedVault(root, data, vault, NB, NOTE);
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const windows = () => desktop.windows();
  const mainShows = (s: Awaited<ReturnType<Desktop['launch']>>, text: string) =>
    waitFor(
      `the main window to show ${text}`,
      () =>
        s.run<boolean>(`return document.querySelector('[data-testid=editor-body]')?.textContent.includes(${JSON.stringify(text)}) || null`),
      30_000,
    ).catch(async (e: unknown) => {
      // Which part went missing: the words typed, or the whole save.
      const shown = await s
        .run<string>(`return document.querySelector('[data-testid=editor-body]')?.textContent ?? '(no body)'`)
        .catch(() => '?');
      throw new Error(`${String(e)}; the main window's body reads "${shown}"`);
    });

  it(
    'unlocks in the main window, opens the note in its own window under the key, and keeps what was typed there',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=notebook-locked]', 30_000).catch(async (e: unknown) => {
        desktop.x('import', ['-window', await desktop.window(), join(SHOTS, 'note-window-encrypted-desktop-main.png')]);
        throw e;
      });
      await s.click('[data-testid=notebook-locked]');
      await s.type('[data-testid=unlock-password]', 'right-pw');
      await s.click('[data-testid=unlock-submit]');
      await s.find(`[data-note-id=${NOTE}]`, 30_000);
      await s.click(`[data-note-id=${NOTE}]`);
      await mainShows(s, 'Sealed body');
      const main = await desktop.window();
      s.run(`document.querySelector('[data-note-id=${NOTE}]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))`).catch(
        () => undefined,
      );
      const note = await waitFor('the note window', () => windows().find((w) => w !== main) ?? null, 30_000);
      // The body's first line drawn under the key, before the real click goes into it.
      await waitForDrawn(desktop, note, BODY_LINE, join(SHOTS, 'note-window-encrypted-desktop.png'));

      desktop.x('xdotool', ['windowfocus', '--sync', note]);
      await clickToTextEnd(desktop, s, note, 'note-window.html', 40, 162);
      desktop.x('xdotool', ['type', '--delay', '10', ' typed under the key']);
      await typedTextShown(s, 'note-window.html', ' typed under the key');
      desktop.closeButton(note);
      await waitFor('the note window to go', () => (windows().includes(note) ? null : true), 30_000).catch((e: unknown) => {
        throw new Error(`${String(e)}; ${desktop.output().slice(-3000)}`);
      });
      await mainShows(s, 'Sealed body typed under the key').catch((e: unknown) => {
        throw new Error(`${String(e)}; ${desktop.output().slice(-3000)}`);
      });
      expect(windows()).toEqual([main]);
      await s.end();
    },
    scaled(180_000),
  );
});
