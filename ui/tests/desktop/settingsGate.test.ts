// The settings screen and the PIN gate in the program's own WebKitGTK window under a virtual X
// server, as a person meets them: the settings opened from the sidebar with the real mouse, a
// PIN set in the security tab, the window switched to Japanese, the PIN pad at the next start
// answered from the keyboard, and Ctrl+L locking the window again. Screenshots are kept in
// test-artifacts/<run>/screenshots.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { seedPlainVault } from './seedVault';
import { KEY, desktopTools, mouseClick, settledShot, startDesktop, waitFor, type Desktop } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('the settings screen and the PIN gate in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-settings-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await Promise.all([loadLanguage('en'), loadLanguage('ja')]);
    await seedPlainVault(root, data, vault, 2);
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    'sets a PIN and the language in the settings, then asks for the PIN at the next start and on Ctrl+L',
    async () => {
      // Tags an older release kept as declined, in the data folder: removed at the first start.
      mkdirSync(join(data, 'decline_tags', 'NB000001'), { recursive: true });
      let s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=note-item]', 30_000);
      await waitFor('the declined tags removed', () => (existsSync(join(data, 'decline_tags')) ? null : true));
      let main = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', main]);

      await mouseClick(desktop, s, main, '[data-testid=sidebar-settings]');
      await s.find('[data-testid=settings-display]');
      await mouseClick(desktop, s, main, '[data-testid=settings-tab-security]');
      await s.find('[data-testid=settings-security][data-loaded=true]');
      await mouseClick(desktop, s, main, '[data-testid=settings-pin-setup]');
      await s.type('[data-testid=settings-pin-new]', '1234');
      await s.type('[data-testid=settings-pin-repeat]', '1234');
      await mouseClick(desktop, s, main, '[data-testid=settings-pin-save]');
      await s.find('[data-testid=settings-pin-state][data-pin=set]');
      const gate = () => JSON.parse(readFileSync(join(data, 'gate.json'), 'utf8')) as Record<string, any>;
      await waitFor('the PIN in gate.json', () =>
        existsSync(join(data, 'gate.json')) && gate().data?.pin?.isArgon2 === true ? true : null,
      );
      await settledShot(desktop, main, join(SHOTS, 'settings-security-desktop.png'));

      await mouseClick(desktop, s, main, '[data-testid=settings-tab-display]');
      await mouseClick(desktop, s, main, '[data-testid=settings-language-ja]');
      await waitFor('the tabs in Japanese', () =>
        s.run<boolean>(
          `return document.querySelector('[data-testid=settings-tab-display]')?.textContent === ${JSON.stringify(translate('ja', 'settings.tab_display'))} ? true : null`,
        ),
      );
      await settledShot(desktop, main, join(SHOTS, 'settings-display-ja-desktop.png'));
      await s.keys(KEY.escape);
      await waitFor('the settings closed', () =>
        s.run<boolean>(`return document.querySelector('[data-testid=settings-display]') ? null : true`),
      );
      await s.end();

      // The next start asks for the PIN, in Japanese; a wrong one is refused.
      s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=pin-gate]', 30_000);
      main = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', main]);
      expect(await s.run<string>(`return document.querySelector('[data-testid=gate-title]').textContent`)).toBe(
        translate('ja', 'gate.title'),
      );
      await s.keys('0000');
      // The error's line is always there, empty until a PIN is refused; digits typed while a
      // PIN is being checked are not taken, so the right one waits for the pad to be free again.
      const refused = translate('ja', 'gate.err_wrong');
      await waitFor('the wrong PIN refused', async () => {
        const pad = await s.run<{ error: string; checking: boolean; dots: number }>(
          `return { error: document.querySelector('[data-testid=gate-error]')?.textContent ?? '',
            checking: !!document.querySelector('[data-testid=gate-digit-1]')?.disabled,
            dots: document.querySelectorAll('.qm-gate-dot-on').length }`,
        );
        if (pad.error === refused && !pad.checking) return true;
        // What the pad shows meanwhile, for the failure's message.
        throw new Error(`the pad shows ${JSON.stringify(pad)}`);
      });
      await settledShot(desktop, main, join(SHOTS, 'pin-gate-wrong-desktop.png'));
      await s.keys('1234');
      // The list is there behind the shut gate all along: the window is open once the gate has
      // gone, after the PIN's check (a click or key meanwhile goes to the gate).
      await waitFor('the gate open', () => s.run<boolean>(`return document.querySelector('[data-testid=pin-gate]') ? null : true`), 30_000);
      await s.find('[data-testid=note-item]', 30_000);

      // Ctrl+L from the note list locks the window again.
      await mouseClick(desktop, s, main, '[data-testid=note-item]');
      desktop.x('xdotool', ['key', '--window', main, 'ctrl+l']);
      await s.find('[data-testid=pin-gate]', 20_000);
      await settledShot(desktop, main, join(SHOTS, 'pin-gate-locked-desktop.png'));
      await s.end();
    },
    scaled(240_000),
  );
});
