// A plain note's image in Debian's Chromium on the real back end (`quillmar --serve`): the
// editor shows the stored reference through the loopback host's local-file route, which
// answers only files inside the granted folders.

import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { installNotesDbSessions, notesDbOpen, registerNotesDbKeyProvider } from '../../client/sessions';
import { notesDbLoadNoteMeta, notesDbUpsertNote } from '../../client/commands';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM } from './chromium';
import { sideBridge } from './testSessions';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { scaled } from '../timeouts';

const EDITOR_PAGE = 'tests/browser/editorPage/index.html';
// A 4 x 3 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('plain note image in chromium', () => {
  let ui: BuiltUi;
  let dir: string;
  let root: string;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quillmar-plain-image-'));
    root = join(dir, 'vault', 'Plain');
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: 'nbImage1' }));
    ui = await startBuiltUi({ pages: { editorPage: EDITOR_PAGE } });
    setBridge(await sideBridge(ui.host));
    // This process and the page share the back end's database entry, and each closes it
    // when idle: calls from here retry once after such a close, as a window's do.
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    // As opening a vault does: its folder may be shown through local-file addresses.
    await call('grant_asset_scope', { path: join(dir, 'vault') });
  }, scaled(180_000));
  afterAll(async () => {
    setBridge(null);
    await ui?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it(
    'shows the stored image of a plain note and refuses a file outside the granted folders',
    async () => {
      const url = new URL(ui.host.url);
      url.pathname = `/${EDITOR_PAGE}`;
      url.searchParams.set('nb', 'nbImage1');
      url.searchParams.set('path', root);
      const page = await ui.context.newPage();
      await page.goto(url.toString());
      await page.getByTestId('new-note').click();
      const id = (await page.locator('[data-note-id]').first().getAttribute('data-note-id'))!;

      // The note as another window stored it: a reference under its resources folder.
      const images = join(root, 'shard_0001', id, 'resources', 'images');
      mkdirSync(images, { recursive: true });
      writeFileSync(join(images, 'a b.png'), PNG);
      await notesDbOpen(root);
      const {
        encrypted_resources: _r,
        encrypted_resource_folders: _f,
        trashed_at: _t,
        ...row
      } = (await notesDbLoadNoteMeta(root, { noteId: id }))!;
      await notesDbUpsertNote(root, { row: { ...row, content: '<p><img src="resources/images/a b.png"></p>' } });
      await page.reload();
      await page.locator(`[data-note-id="${id}"]`).click();

      const img = page.locator('[data-testid=note-body] img:not(.ProseMirror-separator)');
      await img.waitFor();
      await expect.poll(() => img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth), { timeout: scaled(15_000) }).toBe(4);
      expect(await img.getAttribute('src')).toBe(`/asset${join(images, 'a b.png').split('/').map(encodeURIComponent).join('/')}`);

      const outside = join(dir, 'outside.png');
      writeFileSync(outside, PNG);
      const refused = await page.evaluate(async (path) => {
        const address = `/asset${path.split('/').map(encodeURIComponent).join('/')}`;
        const answer = await fetch(address);
        const shown = await new Promise<boolean>((done) => {
          const i = new Image();
          i.onload = () => done(true);
          i.onerror = () => done(false);
          i.src = address;
        });
        return { status: answer.status, shown };
      }, outside);
      expect(refused).toEqual({ status: 403, shown: false });
    },
    scaled(60_000),
  );
});
