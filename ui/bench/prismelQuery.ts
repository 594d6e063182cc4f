// `runPrismelQuery` of four layers (notes, characters, poses, images; the poses interleaved)
// over a tree of 100 notes holding 20,000 images, against a plain recursive walk collecting
// the same files (the floor); the two are interleaved in one run.
//
//   npm --prefix ui run bench:prismel-query        (QUILLMAR_BENCH_RUNS, default 100)
//
// It runs under vitest only to load TypeScript; it prints p50 and p95, the ratio and the
// machine's load averages before and after, and asserts nothing.

import { loadavg } from 'node:os';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import type { ResourceScanEntry } from '../client/records';
import { newLayer, runPrismelQuery, type PrismelQuery } from '../storage/prismelEngine';
import { percentile } from './lib/percentile';

const RUNS = Number(process.env.QUILLMAR_BENCH_RUNS ?? 100);
const NOTES = 100;
const CHARACTERS = 4;
const POSES = 5;
const IMAGES = 10;

function folder(path: string, name: string, children: ResourceScanEntry[]): ResourceScanEntry {
  return { kind: 'folder', id: path, name, path, children };
}

function tree(): ResourceScanEntry[] {
  return Array.from({ length: NOTES }, (_, n) => {
    const note = `/vault/NB/shard_0001/note${String(n).padStart(4, '0')}/resources`;
    const characters = Array.from({ length: CHARACTERS }, (_, c) => {
      const cp = `${note}/char${c}`;
      const poses = Array.from({ length: POSES }, (_, p) => {
        const pp = `${cp}/pose${p}`;
        const images = Array.from(
          { length: IMAGES },
          (_, i): ResourceScanEntry => ({
            kind: 'file',
            id: `${pp}/${i}.png`,
            name: `${i}.png`,
            path: `${pp}/${i}.png`,
            type: 'image',
            size: '1.0 KB',
          }),
        );
        return folder(pp, `pose${p}`, images);
      });
      return folder(cp, `char${c}`, poses);
    });
    return folder(note, `Note ${n}`, characters);
  });
}

function walkFiles(nodes: readonly ResourceScanEntry[], out: ResourceScanEntry[]): void {
  for (const n of nodes) {
    if (n.kind === 'file') out.push(n);
    else walkFiles(n.children ?? [], out);
  }
}

const load = () =>
  loadavg()
    .map((x) => x.toFixed(2))
    .join(' ');

it('runPrismelQuery against a recursive walk', { timeout: 600_000 }, () => {
  const t = tree();
  const now = new Date().toISOString();
  const query: PrismelQuery = {
    id: 'bench',
    target: 'resources',
    layers: [newLayer(), newLayer(), newLayer(), newLayer('image')],
    pivotLayer: null,
    requireLeadLayer: null,
    finalLayerOnly: false,
    poseLayer: 3,
    createdAt: now,
    updatedAt: now,
  };
  const loadBefore = load();
  const floor: number[] = [];
  const full: number[] = [];
  let firstRun = 0;
  for (let i = 0; i < RUNS + 10; i++) {
    let at = performance.now();
    const files: ResourceScanEntry[] = [];
    walkFiles(t, files);
    const b = performance.now() - at;
    at = performance.now();
    const items = runPrismelQuery(query, t, 'NB');
    const q = performance.now() - at;
    if (i === 0) {
      firstRun = q;
      console.log(
        `walk ${files.length} files, runPrismelQuery ${items.length} results; the first run, which builds the tree's index, ${q.toFixed(1)} ms`,
      );
    }
    if (i >= 10) {
      floor.push(b);
      full.push(q);
    }
  }
  const f = (x: number) => x.toFixed(3);
  const b50 = percentile(floor, 50);
  const q50 = percentile(full, 50);
  console.log(
    `runPrismelQuery bench, ${NOTES} notes, ${NOTES * CHARACTERS * POSES * IMAGES} images, 4 layers, ${RUNS} runs (ms): walk p50 ${f(b50)} p95 ${f(percentile(floor, 95))}; ` +
      `runPrismelQuery p50 ${f(q50)} p95 ${f(percentile(full, 95))}; p50 ratio ${(q50 / b50).toFixed(2)}x (goal 3x); first run ${f(firstRun)}; load average before ${loadBefore}, after ${load()}`,
  );
});
