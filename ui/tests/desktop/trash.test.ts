// The trash in the program's own WebKitGTK window under a virtual X server: a note deleted
// from its row menu (opened with a real right click) goes into the vault's trash, the trash
// opens from the sidebar with the note's body in its detail pane, and the restore, confirmed
// in the window's own question with a real click, brings the note back into its notebook. Screenshots are kept in
// test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { seedPlainVault } from './seedVault';
import { answerPageQuestion, desktopTools, rightClick, shown, startDesktop, waitFor, type Desktop, type Session } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';
import { loadLanguage, translate } from '../../i18n/translator';

const SHOTS = artifactsDir('screenshots');
const JAPANESE = /[\u3040-\u30ff\u4e00-\u9fff]/;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('the trash in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-trash-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let nb = '';
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await loadLanguage('en');
    nb = await seedPlainVault(root, data, vault, 2, { title: (i) => `Note ${'AB'[i]}` });
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  // The window's own question, answered by a real click on its action after a screenshot.
  const yes = (main: string, shot: string) => answerPageQuestion(desktop, s, main, true, join(SHOTS, shot));
  let s: Session;

  it(
    'deletes a note from its menu, shows it in the trash and restores it after the question',
    async () => {
      s = await desktop.launch(['--data-dir', data]);
      const note = `[data-note-id=${id8(0)}]`;
      await s.find(note, 30_000);
      const main = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', main]);

      // Deleted from the row's menu: the folder moves into the vault's trash.
      await rightClick(desktop, s, main, note);
      await s.click('[data-menu-item=delete]');
      expect((await yes(main, 'trash-desktop-delete-question.png')).message).toBe(
        translate('en', 'notelist.delete_confirm_single', { title: 'Note A' }),
      );
      await waitFor('the row to go', async () => ((await shown(s, note)) ? null : true));
      const trash = join(vault, '.trash');
      const entry = await waitFor('the trash entry', () =>
        existsSync(trash) ? (readdirSync(trash).find((n) => n.startsWith(`${id8(0)}_`)) ?? null) : null,
      );
      expect(existsSync(join(nb, 'shard_0001', id8(0)))).toBe(false);

      // The trash from the sidebar, the note's body in the detail pane.
      await s.click('[data-testid=sidebar-trash]');
      const row = `[data-testid=trash-item][data-trash-name="${entry}"]`;
      await s.click(row);
      await waitFor('the detail body', () =>
        s.run<boolean>(`return document.querySelector('[data-testid=trash-detail-body]')?.textContent.includes('body 0') || null`),
      );
      expect(await s.run<string>(`return document.querySelector('[data-testid=trash-area]')?.textContent ?? ''`)).not.toMatch(JAPANESE);
      desktop.x('import', ['-window', main, join(SHOTS, 'trash-desktop.png')]);

      // Restore, confirmed in the window's question; the note is back in its notebook.
      await s.click(`${row} [data-testid=trash-restore]`);
      expect(await yes(main, 'trash-desktop-restore-question.png')).toMatchObject({ title: 'Quillmar' });
      await waitFor(
        'the note back on disk',
        () => (existsSync(join(nb, 'shard_0001', id8(0), '._data', 'note.note')) ? true : null),
        30_000,
      );
      await waitFor(
        'the trash to empty',
        () => s.run<boolean>(`return document.querySelector('[data-testid=trash-empty]') ? true : null`),
        30_000,
      );
      expect(readdirSync(trash).filter((n) => n.startsWith(`${id8(0)}_`))).toEqual([]);
      await s.end();
    },
    scaled(180_000),
  );
});
