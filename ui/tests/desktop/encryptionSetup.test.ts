// Setting up the encryption of a plain notebook in the program's own WebKitGTK window under a
// virtual X server, as a person does: the notebook's menu from a real right click, the form
// typed, the recovery key revealed and copied with the real mouse onto the X clipboard, and
// Done leaving the clipboard empty; the original kept, the encrypted copy listed beside it.
// Screenshots are kept in test-artifacts/screenshots.

import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { seedPlainVault } from './seedVault';
import { desktopTools, mouseClick, rightClick, startDesktop, waitFor, type Desktop } from './desktopHost';

const SHOTS = resolve(import.meta.dirname, '../../../test-artifacts/screenshots');
const KEY_FORM = /^[0-9A-F]{8}(-[0-9A-F]{8}){7}$/;
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, any>;

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`))(
  'setting up encryption in the desktop window',
  () => {
    const root = mkdtempSync(join(tmpdir(), 'quillmar-encsetup-desk-'));
    const data = join(root, 'data');
    const vault = join(root, 'vault');
    let desktop: Desktop;

    beforeAll(async () => {
      mkdirSync(SHOTS, { recursive: true });
      await seedPlainVault(root, data, vault, 1, { title: () => 'Plans' });
      desktop = await startDesktop();
    }, 120_000);
    afterAll(async () => {
      await desktop?.stop();
      rmSync(root, { recursive: true, force: true });
    });

    it('encrypts a copy of the notebook and wipes the copied recovery key from the X clipboard on Done', async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find(`[data-note-id=${id8(0)}]`, 30_000);
      const main = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', main]);
      // The clipboard's text; WebKitGTK offers no text at all once the page writes an empty one.
      const clipboard = () => {
        try {
          return desktop.x('xclip', ['-selection', 'clipboard', '-o']);
        } catch (e) {
          if (String(e).includes('target STRING not available')) return '';
          throw e;
        }
      };

      await rightClick(desktop, s, main, '[data-testid=notebook-item][data-notebook-id=NB000001]');
      await s.click('[data-testid=menu-setup-encryption]');
      await s.type('[data-testid=encryption-password]', 'pw123456');
      await s.type('[data-testid=encryption-password-confirm]', 'pw123456');
      await s.type('[data-testid=encryption-mask-name]', 'Recipes');
      desktop.x('import', ['-window', main, join(SHOTS, 'encryption-setup-desktop-form.png')]);
      await mouseClick(desktop, s, main, '[data-testid=encryption-submit]');

      await s.find('[data-testid=recovery-reveal]', 120_000).catch(async (e: unknown) => {
        desktop.x('import', ['-window', main, join(SHOTS, 'encryption-setup-desktop-failed.png')]);
        throw new Error(`${String(e)}; the page shows: ${await s.run<string>('return document.body.innerText.slice(-800)')}; ${desktop.output().slice(-2000)}`);
      });
      await mouseClick(desktop, s, main, '[data-testid=recovery-reveal]');
      const key = await waitFor('the recovery key', () => s.run<string>(`return document.querySelector('[data-testid=recovery-key]')?.textContent || null`));
      expect(key).toMatch(KEY_FORM);
      await mouseClick(desktop, s, main, '[data-testid=recovery-copy]');
      await waitFor('the key on the X clipboard', () => (clipboard() === key ? true : null));
      await mouseClick(desktop, s, main, '[data-testid=recovery-confirm]');
      desktop.x('import', ['-window', main, join(SHOTS, 'encryption-setup-desktop-recovery.png')]);
      await mouseClick(desktop, s, main, '[data-testid=recovery-done]');
      await waitFor('the clipboard emptied', () => (clipboard() === '' ? true : null));

      await mouseClick(desktop, s, main, '[data-testid=encryption-keep-original]');
      const order = () => readJson(join(vault, 'manifest.json')).order as string[];
      await waitFor('the copy in the order', () => (order().length === 2 ? true : null));
      const copy = order().find((id) => id !== 'NB000001')!;
      expect(readJson(join(vault, copy, '.notebookinfo')).encryption).toMatchObject({ kdf: 'argon2id' });
      await waitFor('the copy listed', () => s.run<boolean>(`return document.querySelector('[data-notebook-id="${copy}"]') ? true : null`));
      desktop.x('import', ['-window', main, join(SHOTS, 'encryption-setup-desktop-done.png')]);
      await s.end();
    }, 240_000);
  },
);
