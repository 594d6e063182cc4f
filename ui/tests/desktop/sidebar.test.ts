// The sidebar in the program's own WebKitGTK window under a virtual X server, as a person
// uses it: a right click with the real mouse on a notebook row opens its menu, the settings
// dialog renames the notebook, the folio dialog makes a folio, and the tag manager renames a
// tag in a note's body. Screenshots are kept in test-artifacts/<run>/screenshots.

import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { QUILLMAR_BINARY, haveBinary, startServe } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { seedPlainVault } from './seedVault';
import { desktopTools, rightClick, shown, startDesktop, waitFor, type Desktop } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('the sidebar in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-sidebar-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let nb = '';
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    // One notebook whose single note carries the tag "foo" in its body.
    nb = await seedPlainVault(root, data, vault, 1, {
      title: () => 'Tagged',
      content: () => '<p>#foo。 and more</p>',
      tags: () => ['foo'],
    });
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'renames the notebook in its settings, makes a folio from its menu and renames a tag in the body',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find(`[data-note-id=${id8(0)}]`, 30_000);
      const main = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', main]);

      // The notebook's settings, from the menu of a real right click.
      await rightClick(desktop, s, main, '[data-testid=notebook-item][data-notebook-id=NB000001]');
      await s.click('[data-testid=menu-notebook-settings]');
      await s.find('[data-testid=notebook-settings-dialog]');
      await s.run(`const f = document.querySelector('[data-testid=notebook-settings-name]'); f.focus(); f.select();`);
      await s.keys('Library');
      await s.click('[data-testid=notebook-settings-emoji][data-emoji="📕"]');
      desktop.x('import', ['-window', main, join(SHOTS, 'sidebar-desktop-settings.png')]);
      await s.click('[data-testid=notebook-settings-save]');
      await waitFor('the dialog to close', async () => ((await shown(s, '[data-testid=notebook-settings-dialog]')) ? null : true));
      await waitFor('the settings on disk', () => {
        const info = readJson(join(nb, '.notebookinfo'));
        return info.name === 'Library' && info.emoji === '📕' ? true : null;
      });
      await waitFor('the row renamed', () =>
        s.run<boolean>(
          `return document.querySelector('[data-notebook-id=NB000001] [data-testid=notebook-name]')?.textContent === 'Library' || null`,
        ),
      );

      // A folio from the same menu; Escape on a second menu closes it without a choice.
      await rightClick(desktop, s, main, '[data-testid=notebook-item][data-notebook-id=NB000001]');
      await s.find('[data-testid=menu-create-folio]');
      await s.keys('\uE00C');
      await waitFor('the menu to close', async () => ((await shown(s, '[data-testid=menu-create-folio]')) ? null : true));
      await rightClick(desktop, s, main, '[data-testid=notebook-item][data-notebook-id=NB000001]');
      await s.click('[data-testid=menu-create-folio]');
      await s.find('[data-testid=folio-dialog]');
      await s.keys('Projects');
      await s.click('[data-testid=folio-dialog-save]');
      await waitFor('the folio in the tree', () =>
        s.run<boolean>(
          `return [...document.querySelectorAll('[data-testid=folio-item]')].some((e) => e.textContent.includes('Projects')) || null`,
        ),
      );
      await waitFor('the folio mirror', () => {
        try {
          return (readJson(join(nb, '.folioindex')).folios as { name: string }[]).some((f) => f.name === 'Projects') ? true : null;
        } catch {
          return null;
        }
      });

      // The tag "foo" renamed "bar" in the manager; the body on disk follows.
      await s.click('[data-testid=tags-section-open]');
      await s.find('[data-testid=tag-manager-row][data-tag="foo"]');
      await s.click('[data-testid=tag-manager-row][data-tag="foo"] [data-testid=tag-rename]');
      await s.run(`const f = document.querySelector('[data-testid=tag-rename-input]'); f.focus(); f.select();`);
      await s.keys('bar\uE007');
      await s.find('[data-testid=tag-manager-row][data-tag="bar"]');
      desktop.x('import', ['-window', main, join(SHOTS, 'sidebar-desktop-tags.png')]);
      await s.keys('\uE00C');
      await waitFor('the manager to close', async () => ((await shown(s, '[data-testid=tag-manager]')) ? null : true));
      expect(readJson(join(nb, '.notebookinfo')).name).toBe('Library');
      await s.end();

      // With the program gone, the stored body carries the new tag.
      const check = await startServe({ barePages: ['index.html'], args: ['--data-dir', join(root, 'check')] });
      try {
        setBridge(await check.connect('/'));
        await call('grant_fs_scope', { path: root });
        await call('notes_db_open', { notebookPath: nb });
        expect(await call('notes_db_load_note_content', { notebookPath: nb, noteId: id8(0) })).toBe('<p>#bar。 and more</p>');
      } finally {
        setBridge(null);
        await check.stop();
      }
    },
    scaled(180_000),
  );
});
