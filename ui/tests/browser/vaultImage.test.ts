// An encrypted image in Debian's Chromium, served by `quillmar --serve`: the notebook is
// unlocked through the program's own commands and the page shows the decrypted picture
// from the vault route.

import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { CHROMIUM, launchChromium } from './chromium';
import { FIXTURE_TOOL, encryptRedPicture } from '../encryptedFixture';
import { scaled } from '../timeouts';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) ||
    skipWithout(existsSync(FIXTURE_TOOL), `the fixture program at ${FIXTURE_TOOL}`) ||
    skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('vault image in chromium', () => {
  let host: ServeHandle;
  let context: BrowserContext;
  let work: string;

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'quillmar-vault-'));
    const pages = join(work, 'pages');
    mkdirSync(pages);
    writeFileSync(join(pages, 'index.html'), '<!doctype html><title>vault</title>');
    host = await startServe({ uiDir: pages });
    context = await launchChromium(join(work, 'profile'));
  }, scaled(120_000));

  afterAll(async () => {
    await context?.close();
    await host?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it(
    'shows the decrypted picture of an unlocked notebook and refuses a locked one',
    async () => {
      const root = join(work, 'vault', 'NB');
      const file = join(root, 'shard_0001', 'note1', '._data', 're', 'red.png');
      const unlock = encryptRedPicture(work, file, 'nb');
      const bridge = await host.connect('/');
      await bridge.invoke('register_notebook_root', { notebookId: 'nb', rootPath: root });
      await bridge.invoke('unlock_with_password_and_register', unlock);

      const page = await context.newPage();
      await page.goto(host.url);
      const shown = await page.evaluate(async () => {
        const img = new Image();
        img.src = '/vault/resource?res=red.png&k=nb&n=shard_0001%2Fnote1';
        await img.decode();
        document.body.append(img);
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const ctx = canvas.getContext('2d')!;
        ctx.drawImage(img, 0, 0);
        return { width: img.naturalWidth, height: img.naturalHeight, pixel: Array.from(ctx.getImageData(1, 1, 1, 1).data) };
      });
      expect(shown).toEqual({ width: 4, height: 3, pixel: [255, 0, 0, 255] });

      // A notebook whose key is not unlocked is refused before its files are looked at.
      const answers = await page.evaluate(async (path) => {
        const part = await fetch('/vault/resource?res=red.png&k=nb&n=shard_0001%2Fnote1', { headers: { Range: 'bytes=0-7' } });
        const locked = await fetch(`/vault/resource?p=${encodeURIComponent(path)}&k=other`);
        return {
          part: [part.status, part.headers.get('content-range'), (await part.arrayBuffer()).byteLength],
          locked: [locked.status, await locked.text()],
        };
      }, file);
      expect(answers).toEqual({ part: [206, 'bytes 0-7/73', 8], locked: [403, 'Forbidden'] });
    },
    scaled(60_000),
  );
});
