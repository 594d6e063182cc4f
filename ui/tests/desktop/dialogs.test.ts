// GTK's own dialogs in the program's desktop window: the vault folder is chosen in the folder
// dialog, and a question comes with the page's title and buttons (here the warning about a
// folder that already holds files, whose "choose another folder" opens the dialog again).

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { desktopTools, startDesktop, type Desktop } from './desktopHost';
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

  it(
    'chooses the vault in the folder dialog after declining a crowded folder in the question',
    async () => {
      const crowded = join(root, 'crowded');
      const vault = join(root, 'vault');
      mkdirSync(crowded);
      writeFileSync(join(crowded, 'mine.txt'), 'x');
      mkdirSync(vault);
      const s = await desktop.launch(['--data-dir', join(root, 'data')]);
      await s.click('[data-testid=vault-select-folder]');
      await desktop.chooseFolder(translate('en', 'vault.picker_title'), crowded);
      const question = await desktop.window(translate('en', 'vault.folder_choice_warning_title'));
      desktop.x('xdotool', ['windowfocus', '--sync', question]);
      desktop.x('xdotool', ['key', 'Escape']);
      await desktop.chooseFolder(translate('en', 'vault.picker_title'), vault);
      await s.find('[data-testid=vault-open][data-loaded=true]', 30_000);
      await s.end();
    },
    scaled(90_000),
  );
});
