// What the note import benchmarks share: the page of the note import (noteImportPage) built
// for production, served by `quillmar --serve` and open in Debian's Chromium with the folder
// granted, all taken down again after; and a fresh plain notebook folder.

import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { startServe, type ServeHandle } from '../../tests/serveHost';
import { launchBareChromium, type BarePage } from './bareChromium';
import { buildProductionPage } from './productionPage';

/** A fresh plain notebook folder named `name` in `dir`. */
export function benchNotebook(dir: string, name: string): string {
  const nb = join(dir, name);
  mkdirSync(nb);
  writeFileSync(join(nb, '.notebookinfo'), JSON.stringify({ id: 'nb-bench' }));
  return nb;
}

/**
 * Runs `work` with the page open once its `noteImportBench` is there (`minify` false keeps
 * the functions' names for a profile); `dir` is granted to the page and removed at the end.
 */
export async function withNoteImportPage(
  dir: string,
  work: (page: BarePage, host: ServeHandle) => Promise<void>,
  minify = true,
): Promise<void> {
  await buildProductionPage(resolve(import.meta.dirname, '../noteImportPage'), join(dir, 'dist'), [], minify);
  const host = await startServe({ uiDir: join(dir, 'dist') });
  const browser = await launchBareChromium(join(dir, 'profile'));
  try {
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    const page = await browser.newPage();
    await page.navigate(host.url);
    while (!(await page.evaluate<boolean>('!!window.noteImportBench'))) await new Promise((r) => setTimeout(r, 20));
    await work(page, host);
    await page.close();
  } finally {
    setBridge(null);
    await browser.close();
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}
