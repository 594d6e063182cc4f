// The note editor in Debian's Chromium on the real back end (`quillmar --serve`), beside a
// plain list of an empty plain notebook: typing, autosave, reload, images from the file
// dialog, pasted web images, a legacy body repaired on its first edit, and the image
// gestures: a press that moves 5 px or more takes the image up to move it, a shorter one is
// a click, and the image menu adds the image to the note's resources.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { installNotesDbSessions, notesDbOpen, registerNotesDbKeyProvider } from '../../client/sessions';
import { notesDbLoadNoteContent, notesDbLoadNoteMeta, notesDbUpsertNote } from '../../client/commands';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM } from './chromium';
import { sideBridge } from './testSessions';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { scaled } from '../timeouts';

const EDITOR_PAGE = 'tests/browser/editorPage/index.html';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==', 'base64');
const TYPED =
  '<h1>Heading</h1><ul data-type="taskList"><li data-checked="false" data-type="taskItem"><label><input type="checkbox"><span></span></label><div><p>task</p></div></li></ul><p><strong>bold</strong></p><p></p>';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('note editor in chromium', () => {
  let ui: BuiltUi;
  let dir: string;
  let root: string;
  let page: Page;
  let pageUrl: string;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quillmar-editor-'));
    root = join(dir, 'vault', 'Plain');
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: 'nbEdit01' }));
    ui = await startBuiltUi({ pages: { editorPage: EDITOR_PAGE }, input: true });
    setBridge(await sideBridge(ui.host));
    // This process and the page share the back end's database entry, and each closes it
    // when idle: calls from here retry once after such a close, as a window's do.
    installNotesDbSessions();
    registerNotesDbKeyProvider(() => ({ kind: 'plain' }));
    await call('grant_fs_scope', { path: dir });
    const url = new URL(ui.host.url);
    url.pathname = `/${EDITOR_PAGE}`;
    url.searchParams.set('nb', 'nbEdit01');
    url.searchParams.set('path', root);
    pageUrl = url.toString();
    page = await ui.context.newPage();
    await page.goto(pageUrl);
  }, scaled(180_000));
  afterAll(async () => {
    setBridge(null);
    await ui?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // Autosave fires 2 s after the last edit; these wait for the row to hold what is expected.
  const body = async (id: string) => {
    await notesDbOpen(root);
    return (await notesDbLoadNoteContent(root, { noteId: id })) ?? '';
  };
  const POLL = { timeout: scaled(15_000) };
  const onlyNoteId = async () => (await page.locator('[data-note-id]').first().getAttribute('data-note-id'))!;

  it(
    'types a new note, saves it after 2 s and shows the same body after a reload',
    async () => {
      await page.getByTestId('new-note').click();
      await page.getByTestId('note-title').fill('Shopping');
      await page.getByTestId('note-title').press('Enter');
      // Enter hands the focus to the body; typing starts once it is there.
      await expect.poll(() => page.evaluate(() => document.activeElement?.closest('.ProseMirror') != null)).toBe(true);
      await page.keyboard.type('# Heading');
      await page.keyboard.press('Enter');
      await page.keyboard.type('[ ] task');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await page.keyboard.type('**bold**');
      const id = await onlyNoteId();
      await expect.poll(() => body(id), POLL).toBe(TYPED);

      await page.reload();
      await page.locator(`[data-note-id="${id}"]`).click();
      // The heading's text without its on-screen fold toggle.
      const heading = () =>
        page.locator('[data-testid=note-body] .ProseMirror h1').evaluate((h) =>
          Array.from(h.childNodes)
            .filter((n) => !(n as Element).classList?.contains('kq-fold-toggle'))
            .map((n) => n.textContent)
            .join(''),
        );
      await expect.poll(heading).toBe('Heading');
      expect(await page.locator('[data-note-id]').first().textContent()).toBe('Shopping');
      expect(await page.locator('[data-testid=note-body] .ProseMirror strong').textContent()).toBe('bold');
      const folder = join(root, 'shard_0001', id);
      expect(JSON.parse(readFileSync(join(folder, '._data', '.noteinfo'), 'utf8'))).toMatchObject({ id, notebookId: 'nbEdit01' });
    },
    scaled(60_000),
  );

  it('stores an image from the file dialog under resources/images and removes pasted web images', async () => {
    const id = await onlyNoteId();
    const picture = join(dir, 'picked.png');
    writeFileSync(picture, PNG);
    await page.locator('[data-testid=note-body] .ProseMirror').click();
    await page.keyboard.press('Control+End');
    const dialog = ui.host.nextOutput((l) => l.kind === 'open');
    await page.locator('[data-action=insertImage]').click();
    ui.host.send({ dialog: (await dialog).dialog, answer: [picture] });
    const stored = /<img src="(resources\/images\/(img_[A-Za-z0-9_-]{8}\.png))">/;
    await expect.poll(() => body(id), POLL).toMatch(stored);
    const ref = stored.exec(await body(id));
    expect(readdirSync(join(root, 'shard_0001', id, 'resources', 'images'))).toEqual([ref![2]]);
    expect(readFileSync(join(root, 'shard_0001', id, ref![1]))).toEqual(PNG);

    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/html', '<p>web <img src="https://example.test/a.png"> end</p>');
      document
        .querySelector('.ProseMirror')!
        .dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await expect.poll(() => page.getByTestId('editor-error').textContent()).toBe('外部URLの画像はノートに保存できないため取り除きました。');
    await expect.poll(() => body(id), POLL).toContain('web  end');
    const after = await body(id);
    expect(after).not.toContain('example.test');
    expect(after).toContain(ref![0]);
  });

  it('stores a legacy image source repaired and a javascript: link as text after one edit', async () => {
    const id = await onlyNoteId();
    await notesDbOpen(root);
    const row = (await notesDbLoadNoteMeta(root, { noteId: id }))!;
    const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...columns } = row;
    await notesDbUpsertNote(root, {
      row: { ...columns, content: '<p>x<img src="resourcesimages/a.png"> <a href="javascript:alert(1)">click</a></p>' },
    });
    await page.reload();
    await page.locator(`[data-note-id="${id}"]`).click();
    await page.locator('[data-testid=note-body] img:not(.ProseMirror-separator)').waitFor();
    await page.locator('[data-testid=note-body] .ProseMirror').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('!');
    await expect.poll(() => body(id), POLL).toBe('<p>x<img src="resources/images/a.png"> click!</p>');
  });

  it('copies an image file dropped from the desktop onto the body and saves at once', async () => {
    const id = await onlyNoteId();
    const images = join(root, 'shard_0001', id, 'resources', 'images');
    const before = new Set(readdirSync(images));
    const dropped = join(dir, 'dropped.PNG');
    writeFileSync(dropped, PNG);
    const area = (await page.locator('[data-testid=note-body]').boundingBox())!;
    ui.host.send({ drop: { window: 'main', paths: [join(dir, 'notes.txt'), dropped], x: area.x + 5, y: area.y + 5 } });
    // Copies land under a temporary name first; only the final name counts.
    const added = () => readdirSync(images).filter((f) => !before.has(f) && /^img_[A-Za-z0-9_-]{8}\.png$/.test(f));
    await expect.poll(added, POLL).toHaveLength(1);
    const [name] = added();
    expect(readFileSync(join(images, name))).toEqual(PNG);
    await expect.poll(() => body(id), POLL).toContain(`<img src="resources/images/${name}">`);
  });

  it('moves an image pressed and moved 5 px or more, and adds it to the resources from its menu', async () => {
    const id = await onlyNoteId();
    const folder = join(root, 'shard_0001', id);
    mkdirSync(join(folder, 'resources', 'images'), { recursive: true });
    writeFileSync(join(folder, 'resources', 'images', 'pic.png'), PNG);
    await notesDbOpen(root);
    const row = (await notesDbLoadNoteMeta(root, { noteId: id }))!;
    const { encrypted_resources: _r, encrypted_resource_folders: _f, trashed_at: _t, ...columns } = row;
    const image = '<img src="resources/images/pic.png" width="120" height="90">';
    await notesDbUpsertNote(root, { row: { ...columns, content: `<p>first</p><p>${image}</p><p>target line</p>` } });
    await page.reload();
    await page.locator(`[data-note-id="${id}"]`).click();
    const img = page.locator('[data-testid=note-body] .kq-image-wrapper img');
    await img.waitFor();
    const selection = () =>
      page.evaluate(() => (window as unknown as { editorSelection(): { type: string; from: number } | null }).editorSelection());

    // Hovering prepares the drag out of the window; a drag may start once that is done.
    await img.hover();
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { preparedDrags(): number }).preparedDrags()), POLL)
      .toBeGreaterThan(0);
    const box = (await img.boundingBox())!;
    const [x, y] = [box.x + box.width * 0.75, box.y + box.height / 2];
    // Moved 5 px or more: the image is selected whole and dropped after "target line".
    const line = (await page.locator('[data-testid=note-body] .ProseMirror p', { hasText: 'target line' }).boundingBox())!;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 6, y, { steps: 3 });
    expect(await selection()).toMatchObject({ type: 'node' });
    await page.mouse.move(line.x + line.width - 2, line.y + line.height / 2, { steps: 10 });
    await page.mouse.up();
    await expect
      .poll(() => body(id), POLL)
      .toMatch(/^<p>first<\/p><p><\/p><p>target line<img src="resources\/images\/pic\.png" width="120" height="90"><\/p>/);

    // Moved 3 px: a click, which puts the caret after the image (its right half was hit).
    const moved = (await img.boundingBox())!;
    const [mx, my] = [moved.x + moved.width * 0.75, moved.y + moved.height / 2];
    await page.mouse.move(mx, my);
    await page.mouse.down();
    await page.mouse.move(mx + 3, my, { steps: 3 });
    await page.mouse.up();
    expect(await selection()).toMatchObject({ type: 'text' });
    await page.keyboard.type('!');
    await expect.poll(() => body(id), POLL).toContain('height="90">!</p>');

    await img.click({ button: 'right' });
    await page
      .getByTestId('image-menu')
      .getByRole('menuitem', { name: /^(リソースに追加|Add to resources)$/ })
      .click();
    await expect.poll(() => existsSync(join(folder, 'resources', 'pic.png')), POLL).toBe(true);
    expect(readFileSync(join(folder, 'resources', 'pic.png'))).toEqual(PNG);
  });
});
