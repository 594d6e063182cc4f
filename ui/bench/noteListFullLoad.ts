// A full load of a 50,000-note notebook in the list shown in Debian's Chromium, until the
// entries are sorted and painted, against the bare `notes_db_load_all_meta` of the same
// notebook over the same bridge (the floor), measured in the same page, in the same run.
//
//   npm --prefix ui run bench:note-list-full-load        (QUILLMAR_BENCH_RUNS, default 8)
//
// It runs under vitest only to load TypeScript; it prints the figures and asserts nothing.
// The browser is driven over a bare DevTools connection (lib/bareChromium.ts): under
// Playwright every 35 MB reply is copied into the DevTools protocol, which delays the
// page's next frame by about 200 ms. The floor followed by one frame is printed as well;
// it stays within a frame of the floor when the harness adds nothing.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { call } from '../client/invoke';
import { seedNotebook } from '../tests/noteSeed';
import { startServe } from '../tests/serveHost';
import { launchBareChromium } from './lib/bareChromium';
import { buildProductionPage } from './lib/productionPage';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 8);
const NOTES = 50_000;

it('a full load of 50,000 notes against the bare load', { timeout: 1_200_000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-bench-list-'));
  const here = resolve(import.meta.dirname, '../tests/browser/noteListPage');
  await buildProductionPage(here, join(root, 'dist'), [react()]);
  const host = await startServe({ uiDir: join(root, 'dist') });
  const browser = await launchBareChromium(join(root, 'profile'));
  try {
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: root });
    const nb = await seedNotebook(join(root, 'nb'), NOTES);
    await call('notes_db_close', { notebookPath: nb });
    const floors: number[] = [];
    const framed: number[] = [];
    const lists: number[] = [];
    for (let run = 0; run < RUNS + 1; run++) {
      const page = await browser.newPage();
      await page.navigate(`${host.url}&nb=${encodeURIComponent(nb)}`);
      while (!(await page.evaluate<boolean>("!!window.noteListPage && !!document.querySelector('[data-testid=note-item]')")))
        await new Promise((r) => setTimeout(r, 20));
      const measure = async ({ path, notes, floorFirst }: { path: string; notes: number; floorFirst: boolean }) => {
        type Hooks = {
          store(): { getState(): { notes: unknown[] } };
          paging(): { promoteCurrentNotebookToFullLoad(): Promise<boolean> };
          call(c: string, a: object): Promise<unknown[]>;
        };
        const h = (window as unknown as { noteListPage: Hooks }).noteListPage;
        const frame = () => new Promise((res) => requestAnimationFrame(() => res(null)));
        const bare = async () => {
          const t = performance.now();
          const n = (
            await h.call('notes_db_load_all_meta', {
              notebookPath: path,
              limit: null,
              offset: null,
              deriveThumbnails: true,
              orderBy: null,
              ids: null,
            })
          ).length;
          const ms = performance.now() - t;
          await frame();
          return { ms, framed: performance.now() - t, n };
        };
        const listed = async () => {
          const t = performance.now();
          const ok = await h.paging().promoteCurrentNotebookToFullLoad();
          // Sorted and painted: the windowed list spans every entry, then one more frame.
          const list = () => document.querySelector('[data-virtual-list]');
          while ((list()?.getBoundingClientRect().height ?? 0) < notes * 96) await frame();
          await frame();
          return { ms: performance.now() - t, ok };
        };
        // Which goes first alternates, so that neither always pays for the other's garbage.
        const a = floorFirst ? await bare() : null;
        const l = await listed();
        const b = a ?? (await bare());
        const floor = b.ms;
        const rowCount = b.n;
        const ok = l.ok;
        return { floor, framed: b.framed, list: l.ms, ok, rows: rowCount, held: h.store().getState().notes.length };
      };
      const r = await page.evaluate<Awaited<ReturnType<typeof measure>>>(
        `(${measure.toString()})(${JSON.stringify({ path: nb, notes: NOTES, floorFirst: run % 2 === 0 })})`,
      );
      await page.close();
      if (!r.ok || r.rows !== NOTES || r.held !== NOTES) throw new Error(`unexpected run: ${JSON.stringify(r)}`);
      if (run > 0) {
        floors.push(r.floor);
        framed.push(r.framed);
        lists.push(r.list);
        console.log(
          `run ${run} ${run % 2 === 0 ? 'floor first' : 'list first'}: floor ${r.floor.toFixed(0)} floor and a frame ${r.framed.toFixed(0)} list ${r.list.toFixed(0)}`,
        );
      }
    }
    const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
    const f = median(floors);
    const l = median(lists);
    console.log(
      `full-load bench, ${NOTES} notes, ${RUNS} runs (ms, median): bare notes_db_load_all_meta ${f.toFixed(1)} (and a frame ${median(framed).toFixed(1)}); list full load sorted and painted ${l.toFixed(1)}; ratio ${(l / f).toFixed(2)}x (goal 1.5x); all runs floor ${floors.map((x) => x.toFixed(0)).join(' ')}, list ${lists.map((x) => x.toFixed(0)).join(' ')}`,
    );
  } finally {
    setBridge(null);
    await browser.close();
    await host.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
