// A note window of the program's own WebKitGTK window under a virtual X server: opened by a
// double-click in the main window's list, typed into with real keys, and closed with the
// window manager's close, which the page hears and answers by saving before it goes; the
// main window then shows the typed words. Screenshots are kept in test-artifacts/<run>/screenshots.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { seedPlainVault } from './seedVault';
import {
  clickToTextEnd,
  desktopTools,
  typedTextShown,
  settledShot,
  startDesktop,
  waitFor,
  waitForDrawn,
  type Desktop,
} from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const TYPED = ' from the desk';
// Where "body 0" is drawn in the 780 x 600 note window, below the title and the toolbar.
const BODY_LINE = '80x26+14+150';
const SHOTS = artifactsDir('screenshots');

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('a note window in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-notewin-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await seedPlainVault(root, data, vault, 2, { title: (i) => `Note ${'AB'[i]}` });
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const windows = () => desktop.windows();

  it(
    'saves what was typed when the window manager closes the note window, and the main window shows it',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find(`[data-note-id=${id8(0)}]`, 30_000);
      await s.click(`[data-note-id=${id8(0)}]`);
      await waitFor('the note in the main window', () =>
        s.run<boolean>(`return document.querySelector('[data-testid=editor-body]')?.textContent.includes('body 0') || null`),
      );
      const main = await desktop.window();
      s.run(`document.querySelector('[data-note-id=${id8(0)}]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))`).catch(
        () => undefined,
      );
      const note = await waitFor('the note window', () => windows().find((w) => w !== main) ?? null, 30_000);
      // As a person would, wait until the body's first line is drawn before clicking into it:
      // on a loaded machine the window's page can take seconds to show anything.
      await waitForDrawn(desktop, note, BODY_LINE, join(SHOTS, 'note-window-desktop.png'));

      // Real keys at the end of the body, then the close as soon as they show (before the autosave).
      desktop.x('xdotool', ['windowfocus', '--sync', note]);
      // On the body's first line, below the toolbar of a 780 x 600 window.
      await clickToTextEnd(desktop, s, note, 'note-window.html', 40, 162);
      desktop.x('xdotool', ['type', '--delay', '10', TYPED]);
      await typedTextShown(s, 'note-window.html', TYPED);
      desktop.closeButton(note);
      await waitFor('the note window to go', () => (windows().includes(note) ? null : true), 30_000).catch((e: unknown) => {
        throw new Error(`${String(e)}; ${desktop.output()}`);
      });
      await waitFor(
        'the main window to show the words',
        () => s.run<boolean>(`return document.querySelector('[data-testid=editor-body]')?.textContent.includes('from the desk') || null`),
        30_000,
      ).catch((e: unknown) => {
        throw new Error(`${String(e)}; ${desktop.output().slice(-3000)}`);
      });
      // The list's preview follows too; the body is still a plain paragraph. Every typed key
      // is kept as one run; where the run landed is the caret's business (on a loaded machine
      // the web view may still place it from the click when the first keys arrive).
      const kept = (text: string | null) => (text ?? '').replace(TYPED, '');
      // The row is drawn apart from the body: its preview may come a moment later.
      const preview = await waitFor('the list row to show the words', () =>
        s
          .run<string>(`return document.querySelector('[data-note-id=${id8(0)}] .qm-note-preview')?.textContent`)
          .then((t) => (t?.includes(TYPED.trim()) ? t : null)),
      );
      expect(kept(preview)).toContain('body 0');
      const html = await s.run<string>(`return document.querySelector('[data-testid=editor-body] .ProseMirror')?.innerHTML`);
      expect(html).toMatch(/^<p>[^<]*<\/p>$/);
      expect(kept(html)).toBe('<p>body 0</p>');
      await settledShot(desktop, main, join(SHOTS, 'note-window-desktop-main.png'));
      expect(windows()).toEqual([main]);
      await s.end();
    },
    scaled(180_000),
  );
});
