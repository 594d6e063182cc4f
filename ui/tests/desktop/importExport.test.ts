// Importing and exporting notes in the program's own WebKitGTK window under a virtual X server,
// through GTK's own dialogs as a person uses them: a Markdown file chosen in the file dialog
// from the settings' data tab, the imported note in the list, then the notebook exported from
// its menu into a folder chosen in the folder dialog, with the page's closing notice; in
// between, the image search finds the imported note's image.
// Screenshots are kept in test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedPlainVault } from './seedVault';
import { KEY, desktopTools, mouseClick, rightClick, settledShot, startDesktop, waitFor, type Desktop } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
const en = (key: Parameters<typeof translate>[1]) => translate('en', key);

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('importing and exporting notes in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-import-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  const sources = join(root, 'from');
  const out = join(root, 'out');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    mkdirSync(sources);
    mkdirSync(out);
    writeFileSync(
      join(sources, 'garden.md'),
      '---\ntitle: Garden plans\ntags: [spring]\n---\nPlant the **lilacs** early.\n\n![bed](bed.png)\n',
    );
    writeFileSync(
      join(sources, 'bed.png'),
      Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64'),
    );
    await loadLanguage('en');
    await seedPlainVault(root, data, vault, 1);
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'imports a Markdown file chosen in the file dialog and exports the notebook into a chosen folder',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=note-item]', 30_000);
      const main = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', main]);

      await mouseClick(desktop, s, main, '[data-testid=sidebar-settings]');
      await mouseClick(desktop, s, main, '[data-testid=settings-tab-data]');
      await mouseClick(desktop, s, main, '[data-testid=settings-import-notes]');
      await mouseClick(desktop, s, main, '[data-testid=note-import-select-files]');
      // GTK's file dialog: the path typed into its location field.
      await desktop.chooseFile(en('import_notes.btn_select_files'), join(sources, 'garden.md')).catch(async (e: unknown) => {
        const d = await desktop.window(en('import_notes.btn_select_files'));
        desktop.x('import', ['-window', d, '/tmp/shots-lead/file-dialog-failed.png']);
        throw e;
      });
      await s.find('[data-testid=note-import-preview] [data-testid=note-import-row]', 30_000).catch(async (e: unknown) => {
        await settledShot(desktop, main, '/tmp/shots-lead/import-failed.png');
        throw new Error(`${String(e)}; the page shows: ${await s.run<string>('return document.body.innerText.slice(-600)')}`);
      });
      await settledShot(desktop, main, join(SHOTS, 'note-import-desktop-preview.png'));
      await mouseClick(desktop, s, main, '[data-testid=note-import-next]');
      await mouseClick(desktop, s, main, '[data-testid=note-import-start]');
      await s.find('[data-testid=note-import-done]', 60_000);
      await mouseClick(desktop, s, main, '[data-testid=note-import-close]');
      await mouseClick(desktop, s, main, '[data-testid=settings-close]');
      await waitFor('the imported note listed', () =>
        s.run<boolean>(
          `return [...document.querySelectorAll('[data-testid=note-item]')].some((r) => r.textContent.includes('Garden plans')) ? true : null`,
        ),
      );
      await settledShot(desktop, main, join(SHOTS, 'note-import-desktop-list.png'));

      // The image search over the notebook's notes finds the imported note's image.
      await mouseClick(desktop, s, main, '[data-testid=note-search-toggle]');
      await mouseClick(desktop, s, main, '[data-testid=prismel-open]');
      await s.find('[data-testid=prismel-select-all]:not([disabled])', 30_000);
      await mouseClick(desktop, s, main, '[data-testid=prismel-select-all]');
      await mouseClick(desktop, s, main, '[data-testid=prismel-start]');
      await s.find('[data-testid=prismel-layer-1]', 30_000);
      // Each added layer moves the buttons below it: the next click reads its place once the
      // layer is there (a click read before the second layer showed landed beside Run).
      await mouseClick(desktop, s, main, '[data-testid=prismel-add-layer]');
      await s.find('[data-testid=prismel-layer-2]', 30_000);
      await mouseClick(desktop, s, main, '[data-testid=prismel-add-layer]');
      await s.find('[data-testid=prismel-layer-3]', 30_000);
      await mouseClick(desktop, s, main, '[data-testid=prismel-run]');
      await s.find('[data-testid=prismel-results]', 30_000);
      await waitFor('the image found', () =>
        s.run<boolean>(`return document.querySelectorAll('[data-testid=prismel-result]').length === 1 ? true : null`),
      ).catch(async (e: unknown) => {
        await settledShot(desktop, main, '/tmp/shots-lead/prismel-failed.png');
        throw new Error(`${String(e)}; the page shows: ${await s.run<string>('return document.body.innerText.slice(-800)')}`);
      });
      await settledShot(desktop, main, join(SHOTS, 'prismel-desktop-results.png'));
      for (const gone of ['[data-testid=prismel-results]', '[data-testid=prismel-dialog]']) {
        await s.keys(KEY.escape);
        await waitFor(`${gone} closed`, () => s.run<boolean>(`return document.querySelector('${gone}') ? null : true`));
      }

      await rightClick(desktop, s, main, '[data-testid=notebook-item][data-notebook-id=NB000001]');
      await mouseClick(desktop, s, main, '[data-testid=menu-export-notebook-md]');
      await desktop.chooseFolder(en('export.dir_select_label'), out);
      // The page's own notice titled "Quillmar" tells the outcome, with the focus on its button:
      // Return from the desktop's keyboard closes it. No second window of the toolkit opens.
      await s.find('[data-testid=page-notice]', 30_000);
      await waitFor('the notice with the focus', () =>
        s.run<boolean>(`return document.activeElement?.getAttribute('data-testid') === 'page-notice-ok' ? true : null`),
      );
      expect(await s.run<string>(`return document.querySelector('[data-testid=page-notice] h2').textContent`)).toBe('Quillmar');
      // Its text tells a finished export from a failed one.
      expect(
        await s.run<string>(
          `return Array.from(document.querySelectorAll('[data-testid=page-notice] .qm-confirm-body p'), (p) => p.textContent).join('\\n')`,
        ),
      ).toBe(translate('en', 'export.done_message', { n: 2 }));
      expect(desktop.windows('Quillmar')).toEqual([main]);
      await settledShot(desktop, main, join(SHOTS, 'export-desktop-message.png'));
      desktop.x('xdotool', ['windowfocus', '--sync', main]);
      desktop.x('xdotool', ['key', 'Return']);
      await waitFor('the notice closed', () => s.run<boolean>(`return document.querySelector('[data-testid=page-notice]') ? null : true`));
      // Back in the window, which read its notebooks again: the count still says two notes.
      expect(
        await s.run<string>(`return document.querySelector('[data-notebook-id=NB000001] [data-testid=notebook-note-count]').textContent`),
      ).toBe('2');
      const exported = () => readdirSync(out, { recursive: true }).map(String);
      await waitFor('the manifest written', () => (exported().some((f) => f.endsWith('.quillmar_manifest.json')) ? true : null));
      const manifestPath = join(out, exported().find((f) => f.endsWith('.quillmar_manifest.json'))!);
      expect(JSON.parse(readFileSync(manifestPath, 'utf8'))).toMatchObject({ app: 'Quillmar', schemaVersion: '1' });
      const garden = exported().find((f) => f.endsWith('note.md') && readFileSync(join(out, f), 'utf8').includes('Garden plans'));
      expect(garden).toBeDefined();
      expect(readFileSync(join(out, garden!), 'utf8')).toContain('**lilacs**');
      expect(existsSync(manifestPath)).toBe(true);
      await s.end();
    },
    scaled(240_000),
  );
});
