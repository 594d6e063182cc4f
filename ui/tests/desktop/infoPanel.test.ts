// The note information panel in the program's own WebKitGTK window under a virtual X server:
// shown beside the selected note with its default sections, a section switched off from the
// rail with the real mouse, and the whole panel hidden and shown again from the tab bar.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { seedPlainVault } from './seedVault';
import { desktopTools, mouseClick, shown, startDesktop, waitFor, type Desktop } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
const JAPANESE = /[\u3040-\u30ff\u4e00-\u9fff]/;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('the information panel in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-info-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await seedPlainVault(root, data, vault, 2, { content: (i) => `<h2>Part ${i}</h2><p>body ${i}</p>` });
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'shows the outline and the information of the selected note, and hides a section and the panel',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      const note = `[data-note-id=${id8(1)}]`;
      await s.find(note, 30_000);
      const main = await desktop.window();
      await mouseClick(desktop, s, main, note);
      await waitFor(
        'the outline',
        () => s.run<boolean>(`return document.querySelector('[data-testid=info-section-toc]')?.textContent.includes('Part 1') || null`),
        30_000,
      );
      await s.find('[data-testid=info-section-info]');
      expect(await s.run<string>(`return document.querySelector('[data-testid=info-panel]').textContent`)).not.toMatch(JAPANESE);
      desktop.x('import', ['-window', main, join(SHOTS, 'info-panel-desktop.png')]);

      // The outline switched off from the rail, and the choice kept for the next start.
      await mouseClick(desktop, s, main, '[data-testid=info-rail-toc]');
      await waitFor('the outline to go', async () => ((await shown(s, '[data-testid=info-section-toc]')) ? null : true));
      expect(JSON.parse(await s.run<string>(`return localStorage.getItem('quillmar_info_open_tabs')`))).toEqual(['info']);

      // The tab bar's toggle hides the panel and shows it again.
      await mouseClick(desktop, s, main, '[data-testid=toggle-info]');
      await waitFor('the panel to go', async () => ((await shown(s, '[data-testid=info-panel]')) ? null : true));
      await mouseClick(desktop, s, main, '[data-testid=toggle-info]');
      await s.find('[data-testid=info-section-info]');
      await s.end();
    },
    scaled(180_000),
  );
});
