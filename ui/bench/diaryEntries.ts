// Deriving the diary entries of 5,000 loaded diary notes of three blocks each (splitting at
// the separators, replies, images, text, links and labels: `deriveEntries` of ui/organise)
// against the floor: parsing the same bodies with the bare `DOMParser`, in the same run, in
// Debian's Chromium (the window's engine; the module is bundled for the page by vite).
//
//   npm --prefix ui run bench:diary-entries        (QUILLMAR_BENCH_DIARY, default 5000; 5 runs)
//
// It runs under vitest only to load TypeScript; it prints the times and asserts nothing.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';
import { it } from 'vitest';
import { launchChromium } from '../tests/browser/chromium';
import { percentile } from './lib/percentile';

const NOTES = Number(process.env.QUILLMAR_BENCH_DIARY ?? 5_000);
const RUNS = 5;

it('deriving diary entries against parsing the bodies', { timeout: 600_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-diary-'));
  const context = await launchChromium(join(dir, 'profile'));
  try {
    await build({
      configFile: false,
      logLevel: 'warn',
      build: {
        outDir: join(dir, 'out'),
        lib: {
          entry: resolve(import.meta.dirname, '../organise/diaryModel.ts'),
          name: 'DiaryModel',
          formats: ['iife'],
          fileName: () => 'model.js',
        },
      },
    });
    const page = await context.newPage();
    await page.setContent('<!doctype html><body></body>');
    await page.addScriptTag({ path: join(dir, 'out', 'model.js') });
    const times = await page.evaluate(
      ({ notes, runs }) => {
        type Model = { deriveEntries(n: unknown, o: { window: 'main' }): unknown[] };
        const model = (window as unknown as { DiaryModel: Model }).DiaryModel;
        const T0 = 1_760_000_000_000;
        const body = (i: number) => {
          const t = (k: number) => new Date(T0 + i * 60_000 + k * 1000).toISOString();
          return (
            `<p>Morning ${i}: coffee &amp; a walk</p><p>second line of ${i}</p><img src="resources/images/diary_pick_${String(i).padStart(12, '0')}.png" />` +
            `<p>::comment:: 2026-12-15 08:0${i % 10} nice &lt;3</p>` +
            `<hr data-time="${t(1)}" data-labels="L1,L2" /><p>Noon ${i}</p><p>lunch with <a href="quillmar://note/P1/N${i}">a friend</a></p>` +
            `<hr data-time="${t(2)}" data-labels="" /><p>Evening ${i}</p><p>::comment:: 2026-12-15 21:00 good night</p>`
          );
        };
        const bodies = Array.from({ length: notes }, (_, i) => body(i));
        const floor: number[] = [];
        const derive: number[] = [];
        let entries = 0;
        for (let run = 0; run < runs; run++) {
          const parser = new DOMParser();
          let t = performance.now();
          for (const b of bodies) parser.parseFromString(b, 'text/html');
          floor.push(performance.now() - t);
          // Fresh note objects, so that nothing comes from the per-note cache.
          const fresh = bodies.map((content, i) => ({
            id: `n${i}`,
            notebookId: 'NB',
            content,
            title: '',
            preview: '',
            createdAt: new Date(T0 + i * 60_000).toISOString(),
            path: `/v/NB/shard_0001/n${i}`,
            memberFolioIds: ['L3'],
          }));
          t = performance.now();
          entries = 0;
          for (const n of fresh) entries += model.deriveEntries(n, { window: 'main' }).length;
          derive.push(performance.now() - t);
        }
        return { floor, derive, entries };
      },
      { notes: NOTES, runs: RUNS },
    );
    const p = (xs: number[], q: number) => percentile(xs, q).toFixed(0);
    console.log(`diary entries of ${NOTES} notes (${times.entries} entries), ${RUNS} runs in Chromium:`);
    console.log(`  bare DOMParser (floor): p50 ${p(times.floor, 50)} ms, p95 ${p(times.floor, 95)} ms`);
    console.log(`  deriveEntries:          p50 ${p(times.derive, 50)} ms, p95 ${p(times.derive, 95)} ms`);
    console.log(`  ratio p50: ${(percentile(times.derive, 50) / percentile(times.floor, 50)).toFixed(2)}x (goal 2x)`);
  } finally {
    await context.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
