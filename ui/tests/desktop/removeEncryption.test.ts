// Removing the encryption of a notebook in the program's own WebKitGTK window under a virtual
// X server, as a person does: the notebook unlocked through its dialog, the menu of a real
// right click, the window's own question answered with the real mouse, the progress overlay,
// and the plain copy listed beside the original, which is kept. Screenshots are kept in
// test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedEncryptedVault } from './seedVault';
import { answerPageQuestion, desktopTools, mouseClick, rightClick, startDesktop, waitFor, type Desktop } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
const NB = 'ENCREMV1';
const NOTE = 'ENCRNOTE';
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, any>;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('removing encryption in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-remove-enc-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await loadLanguage('en');
    await seedEncryptedVault(root, data, vault, NB, NOTE);
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'removes the encryption of the unlocked notebook into a plain copy and keeps the original',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=notebook-locked]', 30_000);
      const main = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', main]);
      await s.click('[data-testid=notebook-locked]');
      await s.type('[data-testid=unlock-password]', 'right-pw');
      await s.click('[data-testid=unlock-submit]');
      await s.find(`[data-note-id=${NOTE}]`, 30_000);

      await rightClick(desktop, s, main, `[data-testid=notebook-item][data-notebook-id=${NB}]`);
      await mouseClick(desktop, s, main, '[data-testid=menu-remove-encryption]');
      // The window's own question, confirmed by a real click on its action.
      expect(await answerPageQuestion(desktop, s, main, true, join(SHOTS, 'remove-encryption-desktop-question.png'))).toEqual({
        title: translate('en', 'sidebar.remove_encryption_title'),
        message: translate('en', 'sidebar.confirm_remove_encryption'),
      });

      await s.find('[data-testid=encryption-last-step]', 120_000).catch(async (e: unknown) => {
        desktop.x('import', ['-window', main, join(SHOTS, 'remove-encryption-desktop-failed.png')]);
        throw new Error(`${String(e)}; the page shows: ${await s.run<string>('return document.body.innerText.slice(-600)')}`);
      });
      desktop.x('import', ['-window', main, join(SHOTS, 'remove-encryption-desktop-done.png')]);
      await mouseClick(desktop, s, main, '[data-testid=encryption-keep-original]');
      const order = () => readJson(join(vault, 'manifest.json')).order as string[];
      await waitFor('the plain copy in the order', () => (order().length === 2 ? true : null));
      const copy = order().find((id) => id !== NB)!;
      expect(readJson(join(vault, copy, '.notebookinfo')).encryption).toBeUndefined();
      const bodies = readdirSync(join(vault, copy), { recursive: true })
        .map(String)
        .filter((f) => f.endsWith('note.note'));
      expect(bodies).toHaveLength(1);
      expect(existsSync(join(vault, NB, '.notebookinfo'))).toBe(true);
      await waitFor('the copy listed', () => s.run<boolean>(`return document.querySelector('[data-notebook-id="${copy}"]') ? true : null`));
      await s.end();
    },
    scaled(240_000),
  );
});
