// The file viewer and the virtual drive in Debian's Chromium over the real `quillmar --serve`
// with a real FUSE mount: an unlocked encrypted note's image opened in the viewer; its PDF
// drawn, and handed to the desktop's viewer as a private decrypted copy; the note mounted,
// its folder listing the image; a file written there and a folder renamed showing in the
// decrypted list after the next poll; the unmount ending idle with no mount left. The
// controls are checked in English and Japanese; screenshots are kept when asked for.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { installNotesDbSessions, registerNotesDbKeyProvider } from '../../client/sessions';
import { loadLanguage, translate } from '../../i18n/translator';
import { readEncryptedNoteResources } from '../../storage/resourceList';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { RED_PNG } from '../encryptedFixture';
import { CHROMIUM } from './chromium';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { PANEL_PAGE, openEncryptedPanel } from './resourcePanelHarness';
import { WAIT, scaled } from '../timeouts';
import { onePagePdf } from '../pdfFixture';

const POLL = { timeout: scaled(20_000) };
const SHOTS = process.env.QUILLMAR_SCREENSHOTS;
const shot = async (page: Page, name: string) => void (SHOTS && (await page.screenshot({ path: join(SHOTS, `${name}.png`) })));
const JAPANESE = /[\u3040-\u30ff\u3400-\u9fff]/;
const mounted = (dir: string) =>
  readFileSync('/proc/self/mounts', 'utf8')
    .split('\n')
    .some((l) => l.split(' ')[1] === dir);

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('the file viewer and the virtual drive in chromium', () => {
  let ui: BuiltUi;
  let dir: string;

  beforeAll(async () => {
    for (const code of ['en', 'ja'] as const) await loadLanguage(code);
    dir = mkdtempSync(join(tmpdir(), 'quillmar-drive-viewer-'));
    ui = await startBuiltUi({ pages: { resourcePanel: PANEL_PAGE }, input: true });
    setBridge(await ui.host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    installNotesDbSessions();
  }, scaled(180_000));
  afterAll(async () => {
    registerNotesDbKeyProvider(null);
    setBridge(null);
    await ui?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it(
    'views the image, mounts the note, brings a new file and a folder rename back, unmounts',
    async () => {
      const nbId = 'NBDRV001';
      const nb = join(dir, 'vault', 'NB');
      const folder = join(nb, 'shard_0001', 'drvnote1');
      mkdirSync(folder, { recursive: true });
      const src = join(dir, 'src');
      mkdirSync(join(src, 'trip'), { recursive: true });
      writeFileSync(join(src, 'red.png'), Buffer.from(RED_PNG, 'base64'));
      writeFileSync(join(src, 'trip', 'plan.txt'), 'day one');
      const drive = join(dirname(ui.host.dataDir), 'run', 'quillmar-drive', 'L');

      const { page, errors } = await openEncryptedPanel(ui, { nb, nbId, noteId: 'drvnote1', folder });
      const box = (await page.locator('[data-testid=resource-panel]').boundingBox())!;
      ui.host.send({
        drop: { window: 'main', paths: [join(src, 'red.png'), join(src, 'trip')], x: box.x + box.width / 2, y: box.y + box.height / 2 },
      });
      await page.waitForSelector('[data-testid=resource-item][data-name="red.png"]', WAIT);

      // The viewer: the image decrypted into memory, shown at its own size, Escape closes it.
      await page.locator('[data-testid=resource-item][data-name="red.png"]').dblclick();
      await page.waitForSelector('[data-testid=file-viewer][data-state=url] img', WAIT);
      await expect
        .poll(() => page.locator('[data-testid=file-viewer] img').evaluate((i: HTMLImageElement) => i.naturalWidth), POLL)
        .toBe(4);
      expect(await page.locator('[data-testid=file-viewer] img').getAttribute('src')).toMatch(/^blob:/);
      await shot(page, 'drive-viewer-image-en');
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$('[data-testid=file-viewer]'), POLL).toBeNull();

      // A PDF: its page drawn by pdf.js from the decrypted bytes, its text there to select.
      writeFileSync(join(src, 'letter.pdf'), onePagePdf('Dear reader'));
      ui.host.send({ drop: { window: 'main', paths: [join(src, 'letter.pdf')], x: box.x + box.width / 2, y: box.y + box.height / 2 } });
      await page.waitForSelector('[data-testid=resource-item][data-name="letter.pdf"]', WAIT);
      await page.locator('[data-testid=resource-item][data-name="letter.pdf"]').dblclick();
      await page.waitForSelector('[data-testid=file-viewer] [data-testid=pdf-view][data-drawn=true]', WAIT);
      expect(await page.getAttribute('[data-testid=pdf-view]', 'data-pages')).toBe('1');
      const inked = await page.locator('[data-testid=pdf-view] canvas').evaluate((c: HTMLCanvasElement) => {
        const px = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
        for (let i = 0; i < px.length; i += 4) if (px[i]! < 128 && px[i + 3]! > 0) return true;
        return false;
      });
      expect(inked).toBe(true);
      expect(await page.textContent('[data-testid=pdf-view] .textLayer')).toContain('Dear reader');
      await page.locator('[data-testid=pdf-view] .textLayer span', { hasText: 'Dear reader' }).selectText();
      expect(await page.evaluate(() => String(getSelection()))).toContain('Dear reader');
      await shot(page, 'drive-viewer-pdf-en');

      // One click hands it to the desktop's viewer: a decrypted private copy, said so in the viewer.
      const outside = page.locator('[data-testid=file-viewer-open-outside]');
      expect(await outside.getAttribute('aria-label')).toBe(translate('en', 'fileviewer.open_in_default_app'));
      expect(await outside.getAttribute('title')).toContain(translate('en', 'fileviewer.open_in_default_app_decrypted'));
      await outside.click();
      await page.waitForSelector('[data-testid=file-viewer-outside-note]', WAIT);
      expect(await page.textContent('[data-testid=file-viewer-outside-note]')).toBe(
        translate('en', 'fileviewer.open_in_default_app_decrypted'),
      );
      const opened = async () => /\[serve\] open (\/\S+\.pdf)\n/.exec(ui.host.stderr())?.[1] ?? null;
      await expect.poll(opened, POLL).not.toBeNull();
      const copy = (await opened())!;
      expect(copy.startsWith(folder)).toBe(false);
      expect(readFileSync(copy)).toEqual(onePagePdf('Dear reader'));
      expect(statSync(copy).mode & 0o777).toBe(0o600);
      expect(statSync(dirname(dirname(copy))).mode & 0o777).toBe(0o700);
      await page.keyboard.press('Escape');
      await expect.poll(() => page.$('[data-testid=file-viewer]'), POLL).toBeNull();

      // Mounted, the drive's folder lists the image and the folder.
      await shot(page, 'drive-controls-idle-en');
      await page.click('[data-testid=drive-mount]');
      await page.waitForSelector('[data-testid=drive-mounted]', WAIT);
      // The status names the folder the files are in.
      expect(await page.textContent('[data-testid=drive-mounted]')).toContain(`(${drive})`);
      expect(mounted(drive)).toBe(true);
      expect(readdirSync(drive).sort()).toEqual(['letter.pdf', 'red.png', 'trip']);
      await shot(page, 'drive-controls-mounted-en');
      expect((await page.textContent('[data-testid=resource-panel]')) ?? '').not.toMatch(JAPANESE);

      writeFileSync(join(drive, 'notes.txt'), 'written on the drive');
      const list = async () => {
        const read = await readEncryptedNoteResources(folder, '.dat', nbId);
        return read.resources.map((r) => `${r.folder ?? '/'}:${r.name}`).sort();
      };
      await expect.poll(list, POLL).toEqual(['/:letter.pdf', '/:notes.txt', '/:red.png', '/trip:plan.txt']);
      renameSync(join(drive, 'trip'), join(drive, 'journey'));
      await expect.poll(list, POLL).toEqual(['/:letter.pdf', '/:notes.txt', '/:red.png', '/journey:plan.txt']);
      await page.waitForSelector('[data-testid=resource-item][data-name="journey"]', WAIT);
      await page.waitForSelector('[data-testid=resource-item][data-name="notes.txt"]', WAIT);
      await shot(page, 'drive-after-poll-en');

      // The text file written on the drive opens decoded in the viewer.
      await page.locator('[data-testid=resource-item][data-name="notes.txt"]').dblclick();
      await page.waitForSelector('[data-testid=file-viewer][data-state=text]', WAIT);
      expect(await page.textContent('.qm-viewer-text')).toBe('written on the drive');
      // On Linux the drive is a folder: the viewer names the file by its absolute path there.
      const shownPath = (await page.textContent('[data-testid=file-viewer-drive-path]')) ?? '';
      expect(shownPath).toBe(join(drive, 'notes.txt'));
      expect(readFileSync(shownPath, 'utf8')).toBe('written on the drive');
      await shot(page, 'drive-viewer-text-en');
      await page.keyboard.press('Escape');

      // The controls in Japanese.
      await page.evaluate(async () => {
        const w = window as unknown as { loadLanguage(c: string): Promise<void>; panelStore: { setState(p: object): void } };
        await w.loadLanguage('ja');
        w.panelStore.setState({ appLanguage: 'ja' });
      });
      await expect
        .poll(() => page.getAttribute('[data-testid=drive-unmount]', 'aria-label'), POLL)
        .toBe(translate('ja', 'resource.unmount_drive'));
      await shot(page, 'drive-controls-mounted-ja');

      await page.click('[data-testid=drive-unmount]');
      await page.waitForSelector('[data-testid=drive-controls][data-status=idle]', WAIT);
      expect(await page.getAttribute('[data-testid=drive-mount]', 'aria-label')).toBe(translate('ja', 'resource.mount_virtual_drive'));
      await expect.poll(() => mounted(drive), POLL).toBe(false);
      await shot(page, 'drive-controls-idle-ja');
      expect(errors).toEqual([]);
      await page.close();
    },
    scaled(180_000),
  );
});
