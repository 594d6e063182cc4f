// Setting up the encryption of a plain notebook in the program's own WebKitGTK window under a
// virtual X server, as a person does: the notebook's menu from a real right click, the form
// typed, the recovery key revealed and copied with the real mouse onto the X clipboard, and
// Escape and stray keys not closing the key's screen, Done leaving the clipboard empty; the
// original kept, the encrypted copy listed beside it; a second copy whose recovery screen is
// left with Escape still ending on the offer to trash the original, marked as not encrypted;
// after a restart a click on a copy's row unlocking it, its list loading without saying empty,
// and the original's saved image search listed in the copy, which holds it sealed.
// Screenshots are kept in test-artifacts/<run>/screenshots.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { seedPlainVault } from './seedVault';
import { desktopTools, mouseClick, rightClick, settledShot, shown, startDesktop, waitFor, type Desktop } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
const KEY_FORM = /^[0-9A-F]{8}(-[0-9A-F]{8}){7}$/;
// A 4 x 3 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as Record<string, any>;

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('setting up encryption in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-encsetup-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    const nb = await seedPlainVault(root, data, vault, 1, { title: () => 'Plans' });
    // An image in the note, and a saved image search of the conditions only, as the search dialog writes it.
    const image = join(nb, 'shard_0001', id8(0), 'resources', 'beach.png');
    mkdirSync(join(image, '..'), { recursive: true });
    writeFileSync(image, PNG);
    const query = {
      id: 'q1',
      target: 'resources',
      layers: [{ id: 'l1', type: 'folder', selected: [], selectAll: true, sort: 'asc' }],
      pivotLayer: null,
      requireLeadLayer: null,
      finalLayerOnly: false,
      poseLayer: 3,
      createdAt: 't',
      updatedAt: 't',
    };
    writeFileSync(
      join(nb, '.kq_prismel_results.json'),
      JSON.stringify({
        version: 1,
        entries: [{ id: 'e1', name: 'Beach days', query, results: [], savedAt: '2026-01-01T00:00:00.000Z', resultCount: 0 }],
      }),
    );
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'encrypts a copy of the notebook and wipes the copied recovery key from the X clipboard on Done',
    async () => {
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
        throw new Error(
          `${String(e)}; the page shows: ${await s.run<string>('return document.body.innerText.slice(-800)')}; ${desktop.output().slice(-2000)}`,
        );
      });
      await mouseClick(desktop, s, main, '[data-testid=recovery-reveal]');
      const key = await waitFor('the recovery key', () =>
        s.run<string>(`return document.querySelector('[data-testid=recovery-key]')?.textContent || null`),
      );
      expect(key).toMatch(KEY_FORM);
      await mouseClick(desktop, s, main, '[data-testid=recovery-copy]');
      await waitFor('the key on the X clipboard', () => (clipboard() === key ? true : null));
      // Escape and stray keys on the real keyboard leave the key on screen and on the clipboard
      // until it is confirmed.
      await s.run(`window.keysSeen = 0; window.addEventListener('keyup', () => window.keysSeen++, true); return null`);
      for (const press of ['Escape', 'Return', 'x', 'Escape']) desktop.x('xdotool', ['key', press]);
      await waitFor('the keys in the page', () => s.run<boolean | null>('return window.keysSeen >= 4 ? true : null'));
      expect(await s.run<string | null>(`return document.querySelector('[data-testid=recovery-key]')?.textContent ?? null`)).toBe(key);
      expect(await shown(s, '[data-testid=encryption-last-step]')).toBeNull();
      expect(clipboard()).toBe(key);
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
      // The saved search went over sealed: no plain file of it, and its name not readable.
      expect(readdirSync(join(vault, copy)).filter((f) => f.startsWith('.kq_prismel_results'))).toEqual(['.kq_prismel_results']);
      expect(readFileSync(join(vault, copy, '.kq_prismel_results'), 'latin1')).not.toContain('Beach days');
      desktop.x('import', ['-window', main, join(SHOTS, 'encryption-setup-desktop-done.png')]);

      // A second copy whose recovery screen is left with Escape before the reveal: the last step
      // still offers to trash the original, which the sidebar marks as not encrypted.
      await rightClick(desktop, s, main, '[data-testid=notebook-item][data-notebook-id=NB000001]');
      await s.click('[data-testid=menu-setup-encryption]');
      await s.type('[data-testid=encryption-password]', 'pw654321');
      await s.type('[data-testid=encryption-password-confirm]', 'pw654321');
      await s.type('[data-testid=encryption-mask-name]', 'Recipes');
      await mouseClick(desktop, s, main, '[data-testid=encryption-submit]');
      await s.find('[data-testid=recovery-reveal]', 120_000);
      desktop.x('xdotool', ['key', 'Escape']);
      await s.find('[data-testid=encryption-last-step]', 30_000);
      await settledShot(desktop, main, join(SHOTS, 'encryption-setup-desktop-escape-last.png'));
      await mouseClick(desktop, s, main, '[data-testid=encryption-keep-original]');
      await waitFor('the second copy in the order', () => (order().length === 3 ? true : null));
      await waitFor('the original marked', () => shown(s, '[data-notebook-id=NB000001] [data-testid=notebook-plain-mark]'));
      await settledShot(desktop, main, join(SHOTS, 'encryption-setup-desktop-marked.png'));
      await s.end();

      // After a restart the copies are locked: a real click on the first copy's row opens its
      // unlock dialog, and once unlocked its list shows a loading state, then its note, never
      // "No notes".
      const again = await desktop.launch(['--data-dir', data]);
      await again.find(`[data-notebook-id="${copy}"]`, 30_000);
      const win = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', win]);
      await mouseClick(desktop, again, win, `[data-notebook-id="${copy}"]`);
      await again.find('[data-testid=unlock-dialog]', 30_000);
      await again.type('[data-testid=unlock-password]', 'pw123456');
      await again.run(`const seen = (window.listSeen = { empty: false, loading: false });
        new MutationObserver(() => {
          const pane = document.querySelector('[data-testid=note-list-pane]');
          if (pane?.querySelector('.qm-empty')) seen.empty = true;
          if (pane?.querySelector('[data-testid=note-list-loading]')) seen.loading = true;
        }).observe(document.body, { childList: true, subtree: true });
        return null`);
      await mouseClick(desktop, again, win, '[data-testid=unlock-submit]');
      await waitFor('the note listed', () => shown(again, '[data-testid=note-list-pane] [data-testid=note-item]'), 60_000);
      expect(await again.run('return window.listSeen')).toEqual({ empty: false, loading: true });
      await settledShot(desktop, win, join(SHOTS, 'encryption-setup-desktop-unlocked.png'));

      // The original's saved search is listed in the unlocked copy's image search.
      await mouseClick(desktop, again, win, '[data-testid=note-search-toggle]');
      // Whether the dialog came at all, for a failure below: shown and gone again, or never.
      await again.run(`window.prismelSeen = false;
        new MutationObserver(() => {
          if (document.querySelector('[data-testid=prismel-select-all]')) window.prismelSeen = true;
        }).observe(document.body, { childList: true, subtree: true });
        return null`);
      await mouseClick(desktop, again, win, '[data-testid=prismel-open]');
      // The dialog first, then its full load: a failure says which step did not come, and a
      // refused load fails with the dialog's own text.
      await again.find('[data-testid=prismel-select-all]', 30_000).catch(async (e: unknown) => {
        const state = await again.run<unknown>(
          `return { seen: window.prismelSeen, focus: document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName ?? null, button: !!document.querySelector('[data-testid=prismel-open]') }`,
        );
        throw new Error(`${String(e)}\nthe dialog: ${JSON.stringify(state)}`, { cause: e });
      });
      await waitFor(
        'the notes to choose from',
        async () => {
          const refused = await again.run<string | null>(`return document.querySelector('.qm-prismel-error')?.textContent ?? null`);
          if (refused) throw new Error(`the full load failed: ${refused}`);
          return shown(again, '[data-testid=prismel-select-all]:not([disabled])');
        },
        30_000,
      );
      await mouseClick(desktop, again, win, '[data-testid=prismel-select-all]');
      await mouseClick(desktop, again, win, '[data-testid=prismel-start]');
      await again.find('[data-testid=prismel-layer-1]', 30_000);
      await mouseClick(desktop, again, win, '[data-testid=prismel-history-tab]');
      const listed = () =>
        again.run<string[]>(
          `return [...document.querySelectorAll('[data-testid=prismel-history] .qm-prismel-history-open')].map((e) => e.textContent)`,
        );
      await waitFor('the saved search listed', async () => ((await listed()).length > 0 ? true : null), 30_000);
      expect((await listed())[0]).toContain('Beach days');
      await settledShot(desktop, win, join(SHOTS, 'encryption-setup-desktop-saved-search.png'));
      await again.end();
    },
    scaled(300_000),
  );
});
