// Dialogs of the program's desktop window: the vault folder is chosen in GTK's folder dialog,
// and a question is the page's own (here the warning about a folder that already holds files):
// it shows over the dimmed page with its title and buttons, the desktop's keyboard stays in it,
// and Escape answers "choose another folder", which opens the folder dialog again.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { desktopTools, startDesktop, waitFor, type Desktop } from './desktopHost';
import { scaled } from '../timeouts';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('dialogs of the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-dialogs-'));
  let desktop: Desktop;
  beforeAll(async () => {
    await loadLanguage('en');
    desktop = await startDesktop();
  }, scaled(60_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  // What the window's question shows, where the focus is, and whether the page behind is out of reach.
  const QUESTION = `const box = document.querySelector('[data-testid=page-question]');
    if (!box) return null;
    const text = (css) => box.querySelector(css)?.textContent ?? null;
    return {
      title: text('h2'),
      message: Array.from(box.querySelectorAll('.qm-confirm-body p'), (p) => p.textContent).join('\\n'),
      ok: text('[data-testid=page-question-ok]'),
      cancel: text('[data-testid=page-question-cancel]'),
      focused: box.contains(document.activeElement) ? document.activeElement.getAttribute('data-testid') : null,
      behindInert: document.querySelector('[data-testid=vault-select-folder]')?.closest('[inert]') != null,
    };`;

  it(
    'asks about a crowded folder in the page, keeps the keyboard in the question, and Escape chooses another folder',
    async () => {
      const crowded = join(root, 'crowded');
      const vault = join(root, 'vault');
      mkdirSync(crowded);
      writeFileSync(join(crowded, 'mine.txt'), 'x');
      mkdirSync(vault);
      const s = await desktop.launch(['--data-dir', join(root, 'data')]);
      const main = await desktop.window();
      await s.click('[data-testid=vault-select-folder]');
      await desktop.chooseFolder(translate('en', 'vault.picker_title'), crowded);
      await s.find('[data-testid=page-question]', 30_000);
      const shown = () => s.run<Record<string, unknown> | null>(QUESTION);
      const focusedQuestion = async () => {
        const q = await shown();
        return q?.focused ? q : null;
      };
      expect(await waitFor('the question with the focus', focusedQuestion)).toEqual({
        title: translate('en', 'vault.folder_choice_warning_title'),
        message: translate('en', 'vault.folder_choice_warning'),
        ok: translate('en', 'vault.folder_choice_warning_continue'),
        cancel: translate('en', 'vault.folder_choice_warning_pick_another'),
        focused: 'page-question-ok',
        behindInert: true,
      });
      // No box of the toolkit asks besides the page.
      expect(desktop.shown()).not.toContain(translate('en', 'vault.folder_choice_warning_title'));
      // Tab from the desktop's keyboard goes round the question's two buttons and never leaves them.
      desktop.x('xdotool', ['windowfocus', '--sync', main]);
      for (const next of ['page-question-cancel', 'page-question-ok', 'page-question-cancel']) {
        desktop.x('xdotool', ['key', 'Tab']);
        await waitFor(`the focus on ${next}`, async () => ((await shown())?.focused === next ? true : null));
      }
      desktop.x('xdotool', ['key', 'Escape']);
      await desktop.chooseFolder(translate('en', 'vault.picker_title'), vault);
      await s.find('[data-testid=vault-open][data-loaded=true]', 30_000);
      expect(await s.run('return document.querySelector("[data-testid=page-question]") ? true : null')).toBeNull();
      await s.end();
    },
    scaled(90_000),
  );
});
