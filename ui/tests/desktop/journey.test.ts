// The first journey in the program's own WebKitGTK window under a virtual X server, as a
// person takes it: a vault chosen in the folder dialog, the notebook "Journal" made from the
// sidebar, three notes typed at once after "+", an image pasted from the X clipboard, the
// window closed with its title bar's button within a second of the last key, and a second
// start that shows all of it again.
// Not yet among the tests (no ".test.ts"): it needs the sidebar's notebook form, and it still
// finds the last edits lost in the page's exit save; named journey.test.ts it runs with the rest.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { KEY, desktopTools, running, startDesktop, waitFor, type Desktop, type Session } from './desktopHost';
import { scaled } from '../timeouts';

// A 4 x 3 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const TITLES = ['Monday', 'Tuesday', 'Wednesday'];
const BODY = '.ProseMirror';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('the first journey in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-journey-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  const png = join(root, 'pasted.png');
  let desktop: Desktop;

  beforeAll(async () => {
    await loadLanguage('en');
    mkdirSync(vault);
    writeFileSync(png, PNG);
    desktop = await startDesktop();
  }, scaled(60_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  // The title and body text of every note the list shows, after opening each.
  async function notes(s: Session): Promise<{ title: string; body: string; images: number[] }[]> {
    const out = [];
    const ids = await s.run<string[]>(
      `return [...document.querySelectorAll('[data-testid=note-item]')].map((e) => e.getAttribute('data-note-id'))`,
    );
    for (const id of ids) {
      await s.click(`[data-testid=note-item][data-note-id="${id}"]`);
      await waitFor(`note ${id} shown`, () =>
        s.run<boolean>(
          `return document.querySelector('[data-testid=editor-body]')?.getAttribute('data-note-id') === ${JSON.stringify(id)} || null`,
        ),
      );
      // Images are counted once they have loaded (their natural widths).
      const shown = await waitFor(`note ${id} settled`, () =>
        s.run<{ title: string; body: string; images: number[] } | null>(`
            const body = document.querySelector('[data-testid=editor-body] ${BODY}');
            const images = [...(body?.querySelectorAll('img:not(.ProseMirror-separator)') ?? [])];
            if (!body || images.some((i) => !i.complete)) return null;
            return { title: document.querySelector('[data-testid=note-title]').value, body: body.textContent, images: images.map((i) => i.naturalWidth) };`),
      );
      out.push(shown);
    }
    return out.sort((a, b) => a.title.localeCompare(b.title));
  }

  it(
    'keeps the notebook, three quick notes, a pasted image and the last word across a close with the button',
    async () => {
      const first = await desktop.launch(['--data-dir', data]);
      await first.click('[data-testid=vault-select-folder]');
      await desktop.chooseFolder(translate('en', 'vault.picker_title'), vault);
      await first.find('[data-testid=vault-open][data-loaded=true]', 30_000);

      await first.click('[data-testid=notebook-create]');
      await first.type('[data-testid=notebook-create-name]', 'Journal');
      await first.click('[data-testid=notebook-create-submit]');
      await first.find('[data-testid=notebook-item][aria-selected=true]');

      // Each title is typed at once after "+", into whatever has the focus then.
      const newNote = `button[title="${translate('en', 'notelist.new_note_title')}"]`;
      for (const title of TITLES) {
        await first.click(newNote);
        await first.keys(title);
      }
      const listed = (s: Session) =>
        s.run<string[]>(`return [...document.querySelectorAll('[data-testid=note-item]')].map((e) => e.textContent)`);
      await waitFor('three notes', async () => ((await listed(first)).length === 3 ? true : null)).catch(async (e: unknown) => {
        throw new Error(`${String(e)}; the list: ${JSON.stringify(await listed(first))}; ${desktop.output()}`);
      });

      // The last note gets the pasted image and a last word, and the window is closed at once.
      await first.click(`[data-testid=editor-body] ${BODY}`);
      await desktop.clipboardImage(png);
      await first.keys(`${KEY.control}v${KEY.control}`);
      await waitFor('the pasted image', () =>
        first.run<boolean>(
          `const i = document.querySelector('[data-testid=editor-body] ${BODY} img:not(.ProseMirror-separator)'); return (i && i.complete && i.naturalWidth === 4) || null`,
        ),
      );
      // The last word in real key presses, the close at once after them.
      const window = await desktop.window();
      desktop.x('xdotool', ['windowfocus', '--sync', window]);
      desktop.x('xdotool', ['type', '--delay', '5', ' lastword']);
      desktop.closeButton(window);
      await waitFor('the program to end after saving', () => (running(first.pid) ? null : true), 30_000).catch((e: unknown) => {
        throw new Error(`${String(e)}; windows shown: ${JSON.stringify(desktop.shown())}; ${desktop.output()}`);
      });
      await first.end();

      const second = await desktop.launch(['--data-dir', data]);
      await second.find('[data-testid=vault-open][data-loaded=true]', 30_000);
      const names = await second.run<string[]>(
        `return [...document.querySelectorAll('[data-testid=notebook-item]')].map((e) => e.textContent.trim())`,
      );
      expect(names.some((n) => n.includes('Journal'))).toBe(true);
      await second.click('[data-testid=notebook-item]');
      await waitFor('three notes again', () =>
        second.run<boolean>(`return document.querySelectorAll('[data-testid=note-item]').length === 3 || null`),
      );
      const shown = await notes(second);
      // On a failure, every note's title and body say where the typing went.
      expect(
        shown.map((n) => n.title),
        JSON.stringify(shown),
      ).toEqual([...TITLES].sort());
      const last = shown.find((n) => n.title === TITLES[2])!;
      expect(last.images).toEqual([4]);
      expect(last.body).toContain('lastword');
      // The pasted image is a file of the note's own.
      const stored = readdirSync(vault, { recursive: true, encoding: 'utf8' }).filter((p) => p.includes('resources/images/'));
      expect(stored.map((p) => readFileSync(join(vault, p)).equals(PNG))).toEqual([true]);
      await second.end();
    },
    scaled(180_000),
  );
});
