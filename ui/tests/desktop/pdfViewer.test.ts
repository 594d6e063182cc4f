// A PDF attached to a note, opened in the file viewer of the program's own WebKitGTK window:
// its page is drawn (WebKitGTK shows nothing for a PDF in a frame of the page's own) and its
// text is laid over the page for selecting. Handed to the desktop's viewer on a desktop
// with no program for it (a stand-in xdg-open first on PATH ends with xdg-open's code 3),
// the viewer says it could not be opened.

import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { scaled } from '../timeouts';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { onePagePdf } from '../pdfFixture';
import { desktopTools, startDesktop, waitFor, type Desktop } from './desktopHost';
import { seedPlainVault } from './seedVault';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('a PDF in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-pdf-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  const asked = join(root, 'xdg-open-argv');
  let letter = '';
  let desktop: Desktop;

  beforeAll(async () => {
    await loadLanguage('en');
    const nb = await seedPlainVault(root, data, vault, 1);
    const resources = join(nb, 'shard_0001', id8(0), 'resources');
    mkdirSync(resources, { recursive: true });
    letter = join(resources, 'letter.pdf');
    writeFileSync(letter, onePagePdf('Dear reader'));
    const bin = join(root, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${asked}.part'\nmv '${asked}.part' '${asked}'\nexit 3\n`);
    chmodSync(join(bin, 'xdg-open'), 0o700);
    // The driver and the program it starts take the environment of the desktop's start.
    const path = process.env.PATH;
    process.env.PATH = `${bin}:${path}`;
    try {
      desktop = await startDesktop();
    } finally {
      process.env.PATH = path;
    }
  }, scaled(60_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'draws the page, lays its text over it, and says when no program of the desktop opens it',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=vault-open][data-loaded=true]', 30_000);
      await s.click(`[data-testid=note-list-pane] [data-note-id=${id8(0)}]`);
      await s.click('[data-testid=tab-resource]');
      await s.find('[data-testid=resource-item][data-name="letter.pdf"]');
      await s.run(
        `document.querySelector('[data-testid=resource-item][data-name="letter.pdf"]').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))`,
      );
      const state = await waitFor('the drawn PDF', () =>
        s.run<string | null>(
          `const v = document.querySelector('[data-testid=file-viewer]'); if (!v) return null; if (v.dataset.state === 'failed') return 'failed: ' + v.textContent; return document.querySelector('[data-testid=pdf-view][data-drawn=true]') ? 'drawn' : null`,
        ),
      );
      expect(state).toBe('drawn');
      const inked = await s.run<boolean>(
        `const c = document.querySelector('[data-testid=pdf-view] canvas'); const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; for (let i = 0; i < px.length; i += 4) if (px[i] < 128 && px[i + 3] > 0) return true; return false`,
      );
      expect(inked).toBe(true);
      expect(await s.run('return document.querySelector("[data-testid=pdf-view] .textLayer").textContent')).toContain('Dear reader');

      await s.click('[data-testid=file-viewer-open-outside]');
      const note = await waitFor("the viewer's note", () =>
        s.run<string | null>(`return document.querySelector('[data-testid=file-viewer-outside-note]')?.textContent ?? null`),
      );
      expect(note).toBe(translate('en', 'fileviewer.open_in_default_app_failed'));
      expect(existsSync(asked) ? readFileSync(asked, 'utf8') : null).toBe(`${letter}\n`);
      await s.end();
    },
    scaled(90_000),
  );
});
