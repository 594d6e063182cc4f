// The history panel in Debian's Chromium on the real back end: a note with three versions,
// one a conflict copy; the list, an image shown as its label, and a restore that keeps the
// body it replaces as a new history file.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type BrowserContext } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { localStamp } from '../../client/noteBody';
import { buildNoteRow } from '../../storage/saveStorage';
import { QUILLMAR_BINARY, haveBinary, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { startBuiltUi, type BuiltUi } from './builtUi';
import { CHROMIUM } from './chromium';
import { scaled } from '../timeouts';

const PAGE = 'tests/browser/historyPanelPage.html';

describe.skipIf(
  skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`) || skipWithout(existsSync(CHROMIUM), `the browser at ${CHROMIUM}`),
)('history panel in chromium', () => {
  let ui: BuiltUi;
  let host: ServeHandle;
  let context: BrowserContext;
  let work: string;

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'quillmar-history-'));
    ui = await startBuiltUi({ pages: { historyPanel: PAGE } });
    ({ host, context } = ui);
  }, scaled(120_000));

  afterAll(async () => {
    await ui?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('lists the versions newest first, marks the conflict, labels images and restores one', async () => {
    const nbPath = join(work, 'vault', 'nb1');
    const folder = join(nbPath, 'shard_0001', 'note1');
    const historyDir = join(folder, '._history');
    mkdirSync(historyDir, { recursive: true });
    mkdirSync(join(folder, '._data'), { recursive: true });
    writeFileSync(join(nbPath, '.notebookinfo'), '{}');
    const bridge = await host.connect('/');
    await bridge.invoke('grant_fs_scope', { path: work });
    await bridge.invoke('notes_db_open', { notebookPath: nbPath, allowCreate: true });
    const current = '<p>current body</p>';
    const now = Date.now();
    const row = buildNoteRow({ id: 'note1', notebookId: 'nb1', title: 'Versions', content: current, path: folder }, false, now);
    await bridge.invoke('notes_db_upsert_note', { notebookPath: nbPath, row });
    await bridge.invoke('notes_db_close', { notebookPath: nbPath });
    const versions = [
      {
        name: `${localStamp(now - 3 * 3600_000)}.html`,
        body: '<p>first <img src="resources/cat.png"> <img src="https://example.invalid/x"></p>',
      },
      { name: `conflict_local_${localStamp(now - 2 * 3600_000)}.html`, body: '<p>from another window</p>' },
      { name: `${localStamp(now - 3600_000)}.html`, body: '<p>third</p>' },
    ];
    for (const v of versions) writeFileSync(join(historyDir, v.name), v.body);

    const page = await context.newPage();
    const failures: string[] = [];
    page.on('pageerror', (e) => failures.push(String(e)));
    const url = new URL(host.url);
    url.pathname = `/${PAGE}`;
    for (const [k, v] of Object.entries({ nb: nbPath, nbid: 'nb1', note: 'note1', folder })) url.searchParams.set(k, v);
    await page.goto(url.toString());

    const items = page.locator('[data-testid=history-item]');
    await expect.poll(() => items.count()).toBe(3);
    expect(await items.evaluateAll((els) => els.map((e) => [e.getAttribute('data-name'), e.getAttribute('data-conflict')]))).toEqual([
      [versions[2].name, 'false'],
      [versions[1].name, 'true'],
      [versions[0].name, 'false'],
    ]);
    expect(await page.textContent('[data-testid=history-count]')).toBe('3 / 100');

    await items.nth(2).click();
    const labels = page.locator('[data-testid=history-version] .snapshot-img-label');
    await expect.poll(() => labels.allTextContents()).toEqual(['🖼 cat.png', '🖼 [image]']);
    expect(await page.locator('[data-testid=history-version] img').count()).toBe(0);

    await page.click('[data-testid=history-restore]');
    const stored = async () =>
      ((await bridge.invoke('notes_db_load_note_content_rev', { notebookPath: nbPath, noteId: 'note1' })) as { content: string }).content;
    await expect.poll(stored, { timeout: scaled(10_000) }).toBe(versions[0].body);
    // A history write may still be in flight: its temporary sibling is no version yet.
    const addedBodies = () =>
      readdirSync(historyDir)
        .filter((n) => !n.endsWith('.tmp') && !versions.some((v) => v.name === n))
        .flatMap((n) => {
          try {
            return [readFileSync(join(historyDir, n), 'utf8')];
          } catch (err) {
            if ((err as NodeJS.ErrnoException).code === 'ENOENT') return []; // pruned meanwhile
            throw err;
          }
        });
    await expect.poll(addedBodies, { timeout: scaled(10_000) }).toContain(current);
    await expect.poll(() => items.count()).toBeGreaterThanOrEqual(4);
    expect(failures).toEqual([]);
  });
});
