// An image, and text offered as UTF8_STRING alone, on the X clipboard pasted with Ctrl+V into a note in the program's own WebKitGTK
// window: WebKitGTK hands such a paste over empty, so the editor reads the clipboard itself,
// stores the image as a file of the note's own and shows it from there.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { desktopTools, startDesktop, waitFor, type Desktop } from './desktopHost';
import { scaled } from '../timeouts';

// A 4 x 3 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('pasting an image in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-paste-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    await loadLanguage('en');
    // A vault with one notebook, remembered as an earlier run would have left it.
    mkdirSync(join(vault, 'NB000001'), { recursive: true });
    writeFileSync(join(vault, 'NB000001', '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book' }));
    writeFileSync(join(vault, 'manifest.json'), JSON.stringify({ version: '2', order: ['NB000001'] }));
    mkdirSync(data);
    writeFileSync(join(data, 'vault-settings.json'), JSON.stringify({ vaultPath: vault }));
    writeFileSync(join(root, 'copied.png'), PNG);
    desktop = await startDesktop();
  }, scaled(60_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  it(
    "stores the clipboard image as the note's own file and shows it",
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=vault-open][data-loaded=true]', 30_000);
      await s.click('[data-testid=notebook-item]');
      // With no notebook chosen yet, the new-note button opens the new-notebook form instead.
      await s.find('[data-testid=notebook-item][aria-selected=true]');
      await s.click(`button[title="${translate('en', 'notelist.new_note_title')}"]`);
      await s.find('[data-testid=note-title]');
      await s.click('[data-testid=editor-body] .ProseMirror');
      await desktop.clipboardImage(join(root, 'copied.png'));
      const window = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', window]);
      desktop.x('xdotool', ['key', 'ctrl+v']);

      const src = await waitFor('the pasted image', () =>
        s.run<string | null>(
          `const i = document.querySelector('[data-testid=editor-body] .ProseMirror img:not(.ProseMirror-separator)'); return i && i.complete && i.naturalWidth === 4 ? i.getAttribute('src') : null`,
        ),
      );
      expect(src).toMatch(/^asset:\/\/localhost\/.*\/resources\/images\/[^/]+\.png$/);
      const stored = readdirSync(vault, { recursive: true, encoding: 'utf8' }).filter((p) => p.includes('resources/images/'));
      expect(stored.map((p) => readFileSync(join(vault, p)).equals(PNG))).toEqual([true]);
      expect(await s.run('return document.body.innerText')).not.toContain(translate('en', 'editor.image_insert_failed'));
      expect(desktop.output()).not.toContain('Refused to connect');
      await s.end();
    },
    scaled(90_000),
  );

  // WebKitGTK lists no types for such a clipboard, though its text reads as text/plain.
  it(
    'pastes text from a program that offers it as UTF8_STRING alone (xclip, xsel, xterm)',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      await s.find('[data-testid=vault-open][data-loaded=true]', 30_000);
      await s.click('[data-testid=notebook-item]');
      // The first test's note is listed and may be shown: the new note is waited for by an id
      // not listed before, or the click below lands in the old note and the new one's title
      // takes the paste.
      const listed = () =>
        s.run<string[]>(`return [...document.querySelectorAll('[data-testid=note-item]')].map((e) => e.getAttribute('data-note-id'))`);
      await waitFor('the first note listed', async () => ((await listed()).length > 0 ? true : null));
      const before = new Set(await listed());
      await s.click(`button[title="${translate('en', 'notelist.new_note_title')}"]`);
      await waitFor('the new note shown', async () => {
        const id = await s.run<string>(`return document.querySelector('[data-testid=editor-body]')?.getAttribute('data-note-id') ?? ''`);
        return id !== '' && !before.has(id) ? true : null;
      });
      await s.find('[data-testid=note-title]');
      await s.click('[data-testid=editor-body] .ProseMirror');
      writeFileSync(join(root, 'copied.txt'), 'Grüße from xclip');
      await desktop.clipboardText(join(root, 'copied.txt'));
      const window = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', window]);
      desktop.x('xdotool', ['key', 'ctrl+v']);
      await waitFor('the pasted text', () =>
        s.run<string | null>(
          `const t = document.querySelector('[data-testid=editor-body] .ProseMirror')?.textContent ?? ''; return t.includes('Grüße from xclip') ? t : null`,
        ),
      );
      await s.end();
    },
    scaled(90_000),
  );
});
