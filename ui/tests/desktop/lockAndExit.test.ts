// A note of an encrypted notebook in the program's own WebKitGTK window under a virtual X
// server: a draft typed in the HTML source and never applied by hand is kept when the
// notebook is locked from its menu (the lock applies it first); an image pasted into the note
// just before the window's close button is pressed is still the note's after a restart (the
// exit waits for the notebook's encrypted resource list).

import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { scaled } from '../timeouts';
import { artifactsDir } from '../artifacts';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedEncryptedVault } from './seedVault';
import {
  desktopTools,
  mouseClick,
  rightClick,
  running,
  settledShot,
  shown,
  startDesktop,
  waitFor,
  type Desktop,
  type Session,
} from './desktopHost';

const SHOTS = artifactsDir('screenshots');
const NB = 'ENCLOCK1';
const NOTE = 'ENCLNOT1';
const BODY = '[data-testid=editor-body] [data-testid=note-body]';
// A 4 x 3 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('a lock and an exit in the desktop window keep what the note was given', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-lockexit-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await seedEncryptedVault(root, data, vault, NB, NOTE);
    writeFileSync(join(root, 'copied.png'), PNG);
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const bodyText = (s: Session) => s.run<string>(`return document.querySelector(${JSON.stringify(BODY)})?.textContent ?? ''`);
  const bodyShows = (s: Session, text: string) =>
    waitFor(`the body to show "${text}"`, async () => ((await bodyText(s)).includes(text) ? true : null), 30_000);
  /** Opens the locked notebook with its password through the dialog a click on its page opens, then the note. */
  async function unlockAndOpen(s: Session, main: string): Promise<void> {
    await s.find('[data-testid=notebook-locked]', 30_000);
    await mouseClick(desktop, s, main, '[data-testid=notebook-locked]');
    await s.find('[data-testid=unlock-dialog]', 30_000);
    await s.type('[data-testid=unlock-password]', 'right-pw');
    await mouseClick(desktop, s, main, '[data-testid=unlock-submit]');
    await waitFor('the unlock dialog to go', async () => ((await shown(s, '[data-testid=unlock-dialog]')) ? null : true), 60_000);
    await s.find(`[data-note-id=${NOTE}]`, 30_000);
    await mouseClick(desktop, s, main, `[data-note-id=${NOTE}]`);
  }
  // The note's folder and its encrypted resource files.
  const noteFolder = () => {
    const found = readdirSync(join(vault, NB), { recursive: true, encoding: 'utf8' }).find((p) => p.split('/').pop() === NOTE);
    if (!found) throw new Error(`no folder of ${NOTE}`);
    return join(vault, NB, found);
  };
  const resourceFiles = () =>
    existsSync(join(noteFolder(), '._data')) ? readdirSync(join(noteFolder(), '._data')).filter((n) => n.startsWith('resources')) : [];

  it(
    'keeps a source-mode draft through a lock from the notebook menu, and an image pasted as the window closes',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      const main = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', main]);
      await unlockAndOpen(s, main);
      await bodyShows(s, 'Sealed body');

      // A draft in the HTML source, typed with the real keyboard and never applied by hand.
      await mouseClick(desktop, s, main, '[data-testid=editor-body] [data-action=htmlEdit]');
      await s.find('[data-testid=note-source]');
      await s.run(`const f = document.querySelector('[data-testid=note-source]'); f.focus(); f.select(); return null`);
      desktop.x('xdotool', ['type', '--delay', '10', '<p>Sealed body rewritten in source</p>']);
      await waitFor('the draft typed', () =>
        s.run<boolean>(`return document.querySelector('[data-testid=note-source]').value.includes('rewritten in source') || null`),
      );
      await rightClick(desktop, s, main, `[data-testid=notebook-item][data-notebook-id=${NB}]`);
      await s.find('[data-testid=menu-lock]');
      await mouseClick(desktop, s, main, '[data-testid=menu-lock]');
      await s.find('[data-testid=notebook-locked]', 60_000);
      await unlockAndOpen(s, main);
      await bodyShows(s, 'Sealed body rewritten in source');

      // An image pasted with the real keys, the close button pressed as soon as it shows.
      expect(resourceFiles()).toEqual([]);
      await mouseClick(desktop, s, main, `${BODY} .ProseMirror p`);
      await desktop.clipboardImage(join(root, 'copied.png'));
      desktop.x('xdotool', ['windowfocus', '--sync', main]);
      desktop.x('xdotool', ['key', 'ctrl+End', 'ctrl+v']);
      await waitFor(
        'the pasted image',
        () => s.run<boolean>(`return document.querySelector(${JSON.stringify(`${BODY} img:not(.ProseMirror-separator)`)}) ? true : null`),
        30_000,
      );
      desktop.closeButton(main);
      await waitFor('the program to end', () => (running(s.pid) ? null : true), 60_000);
      await s.end().catch(() => undefined);
      expect(resourceFiles().length).toBeGreaterThan(0);

      // After a restart the note still shows the image, from its encrypted resource list.
      const again = await desktop.launch(['--data-dir', data]);
      const win = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', win]);
      await unlockAndOpen(again, win);
      await bodyShows(again, 'Sealed body rewritten in source');
      await waitFor(
        'the image drawn',
        () =>
          again.run<boolean>(
            `const i = document.querySelector(${JSON.stringify(`${BODY} img:not(.ProseMirror-separator)`)}); return i && i.complete && i.naturalWidth === 4 ? true : null`,
          ),
        30_000,
      );
      await settledShot(desktop, win, join(SHOTS, 'lock-exit-desktop-image.png'));
      await again.end();
    },
    scaled(300_000),
  );
});
