// The editor's link dialog in the program's own WebKitGTK window under a virtual X server: the
// toolbar's link button opens the window's own dialog (no window of the web view's prompt,
// which WebKitGTK titles "JavaScript - <page address>"), its field has the focus, Tab stays in
// it, and the typed address becomes a link on the selected text.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { scaled } from '../timeouts';
import { loadLanguage } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { id8 } from '../noteSeed';
import { seedPlainVault } from './seedVault';
import { KEY, desktopTools, mouseClick, startDesktop, waitFor, type Desktop, type Session } from './desktopHost';

const BODY = '[data-testid=editor-body] [data-testid=note-body] .ProseMirror';
const TAB = '\uE004';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(desktopTools().length === 0, `${desktopTools().join(', ')}`),
)('the link dialog in the desktop window', () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-link-desk-'));
  const data = join(root, 'data');
  const vault = join(root, 'vault');
  let desktop: Desktop;

  beforeAll(async () => {
    await loadLanguage('en');
    await seedPlainVault(root, data, vault, 1, { title: () => 'Note A', content: () => '<p>linked words</p>' });
    desktop = await startDesktop();
  }, scaled(120_000));
  afterAll(async () => {
    await desktop?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const focusedId = (s: Session) =>
    s.run<string | null>(
      `return document.activeElement?.closest('[data-testid=link-dialog]') ? document.activeElement.getAttribute('data-testid') ?? document.activeElement.tagName : null`,
    );

  it(
    'asks for the address in its own dialog and links the selected words',
    async () => {
      const s = await desktop.launch(['--data-dir', data]);
      const main = await desktop.window();
      await s.find(`[data-note-id=${id8(0)}]`, 30_000);
      await mouseClick(desktop, s, main, `[data-note-id=${id8(0)}]`);
      await waitFor(
        'the note shown',
        async () =>
          (await s.run<string | null>(`return document.querySelector(${JSON.stringify(BODY)})?.textContent ?? null`))?.includes(
            'linked words',
          )
            ? true
            : null,
        30_000,
      );
      await mouseClick(desktop, s, main, `${BODY} p`);
      await s.keys(`${KEY.control}a${KEY.control}`);
      await mouseClick(desktop, s, main, '[data-testid=editor-body] [data-action=link]');
      await s.find('[data-testid=link-dialog]', 20_000);
      expect(desktop.shown().filter((title) => title.startsWith('JavaScript'))).toEqual([]);
      await waitFor('the address field focused', async () => ((await focusedId(s)) === 'link-dialog-url' ? true : null));
      // Tab goes round the dialog's field and buttons, never into the note behind.
      for (let i = 0; i < 3; i++) {
        await s.keys(TAB);
        expect(await focusedId(s)).not.toBeNull();
      }
      await waitFor('back on the field', async () => ((await focusedId(s)) === 'link-dialog-url' ? true : null));
      await s.keys(`${KEY.control}a${KEY.control}https://example.org/desk${KEY.enter}`);
      await waitFor('the dialog gone', async () =>
        (await s.run<boolean>(`return !document.querySelector('[data-testid=link-dialog]')`)) ? true : null,
      );
      await waitFor('the link in the body', async () =>
        s.run<string | null>(
          `return document.querySelector(${JSON.stringify(`${BODY} a[href="https://example.org/desk"]`)})?.textContent ?? null`,
        ),
      );
      expect(await s.run<string>(`return document.querySelector(${JSON.stringify(`${BODY} a`)}).textContent`)).toBe('linked words');
      await s.end();
    },
    scaled(120_000),
  );
});
