// Tags and links between notes in the program's own WebKitGTK window under a virtual X
// server: a hashtag typed into a body with the real keyboard and confirmed from the list under
// the caret becomes the note's tag (the information panel and the sidebar show it), the
// sidebar filters by it and its manager renames it; a click on a link to another note opens it.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage, translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { seedPlainVault } from './seedVault';
import { KEY, desktopTools, mouseClick, startDesktop, waitFor, type Desktop, type Session } from './desktopHost';
import { artifactsDir } from '../artifacts';
import { scaled } from '../timeouts';

const SHOTS = artifactsDir('screenshots');
const PID = 'pid-desktop-tags';
const BODY = '[data-testid=editor-body] [data-testid=note-body] .ProseMirror';
const END = '\uE010';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('tags and links in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-tags-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    await loadLanguage('en');
    const nb = await seedPlainVault(root, data, vault, 2, {
      title: (i) => `Note ${'AB'[i]}`,
      content: (i) =>
        i === 0
          ? '<p>body 0</p>'
          : `<p>body 1 <a target="_blank" rel="noopener noreferrer nofollow" class="text-vault-accent underline cursor-pointer" href="quillmar://note/${PID}/${id8(0)}">to A</a> end</p>`,
    });
    writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'NB000001', name: 'Book', persistentId: PID }));
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const text = (s: Session, css: string) =>
    s.run<string | null>(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? null`);
  const listed = (s: Session) =>
    s.run<string[]>(
      `return [...document.querySelectorAll('[data-testid=note-list-pane] [data-note-id]')].map((e) => e.getAttribute('data-note-id'))`,
    );

  it(
    'confirms a typed hashtag into a tag, filters and renames it, and follows a link to another note',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      const main = await desktop.window();
      await s.find(`[data-note-id=${id8(0)}]`, 30_000);
      await mouseClick(desktop, s, main, `[data-note-id=${id8(0)}]`);
      await waitFor('note A shown', async () => ((await text(s, BODY))?.includes('body 0') ? true : null), 30_000);
      await mouseClick(desktop, s, main, `${BODY} p`);
      await s.keys(`${END} #travel`);
      await s.find('[data-testid=tag-suggest]', 20_000);
      // The list is drawn again, under the caret, a moment after each key: under load it can
      // show before the last keys are in. Once it offers the whole word it is placed for it.
      const createTravel = translate('en', 'editor.tag.create_new', { tag: 'travel' });
      await waitFor('the list for the whole word', async () =>
        (await text(s, '[data-testid=tag-suggest] [role=option]:last-child')) === createTravel ? true : null,
      );
      const place = await s.run<{ gap: number; dx: number }>(`
        const r = window.getSelection().getRangeAt(0).getBoundingClientRect();
        const box = document.querySelector('[data-testid=tag-suggest]').getBoundingClientRect();
        return { gap: box.top - r.bottom, dx: Math.abs(box.left - r.left) };`);
      expect(place.gap).toBeGreaterThanOrEqual(0);
      expect(place.gap).toBeLessThan(12);
      expect(place.dx).toBeLessThan(4);
      desktop.x('import', ['-window', main, join(SHOTS, 'tag-suggestion-desktop-en.png')]);
      await s.keys(KEY.enter);
      await waitFor('the list to go', async () =>
        (await s.run<boolean>(`return !!document.querySelector('[data-testid=tag-suggest]')`)) ? null : true,
      );

      // The note carries the tag: marked in the body, in the panel and in the sidebar.
      await waitFor('the confirmed hashtag', async () => ((await text(s, `${BODY} .hashtag`)) === '#travel' ? true : null));
      if ((await s.run<string>(`return document.querySelector('[data-testid=info-rail-tags]').getAttribute('aria-pressed')`)) !== 'true')
        await mouseClick(desktop, s, main, '[data-testid=info-rail-tags]');
      await waitFor('the panel tag', async () => ((await text(s, '[data-testid=info-section-tags]'))?.includes('#travel') ? true : null));
      await mouseClick(desktop, s, main, '[data-testid=tags-section] .qm-sb-chevron');
      await waitFor('the sidebar tag', async () => ((await text(s, '[data-testid=tag-item]')) === '#travel1' ? true : null));

      // Its filter, and the same tag again to clear it.
      await mouseClick(desktop, s, main, '[data-testid=tag-item]');
      await waitFor('the filtered list', async () => ((await listed(s)).join() === id8(0) ? true : null));
      await mouseClick(desktop, s, main, '[data-testid=tag-item]');
      await waitFor('the whole list', async () => ((await listed(s)).length === 2 ? true : null));

      // Renamed in the tag manager: the body's hashtag follows.
      await mouseClick(desktop, s, main, '[data-testid=tags-section-open]');
      await mouseClick(desktop, s, main, '[data-testid=tag-manager-row][data-tag=travel] [data-testid=tag-rename]');
      await s.find('[data-testid=tag-rename-input]');
      await s.run(`const f = document.querySelector('[data-testid=tag-rename-input]'); f.focus(); f.select();`);
      await s.keys(`trip${KEY.enter}`);
      await waitFor('the renamed hashtag', async () => ((await text(s, BODY))?.includes('#trip') ? true : null), 30_000);
      await waitFor('the renamed sidebar tag', async () =>
        (await s.run<string[]>(`return [...document.querySelectorAll('[data-testid=tag-item]')].map((e) => e.textContent)`)).includes(
          '#trip1',
        )
          ? true
          : null,
      );
      await s.keys(KEY.escape);

      // A link in note B opens note A.
      await mouseClick(desktop, s, main, `[data-note-id=${id8(1)}]`);
      await waitFor('note B shown', async () => ((await text(s, BODY))?.includes('body 1') ? true : null));
      await mouseClick(desktop, s, main, `${BODY} a`);
      await waitFor('note A opened by the link', () =>
        s.run<boolean>(
          `return document.querySelector('[data-testid=editor-body]')?.getAttribute('data-note-id') === ${JSON.stringify(id8(0))} || null`,
        ),
      );
      await s.end();
    },
    scaled(240_000),
  );
});
