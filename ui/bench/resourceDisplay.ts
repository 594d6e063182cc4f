// Displaying encrypted images through `decryptResourceToDataUrl` (its queue of 6, the vcache
// look-up before and the vcache write after each decrypt), cold and with a warm vcache,
// against the floor: the same `decrypt_resource_v2` calls sent 6 at a time over the same
// bridge to `quillmar --serve`. The three are measured in turns within one run.
//
//   npm --prefix ui run bench:resource-display   (QUILLMAR_BENCH_ROUNDS, default 5)
//
// It runs under vitest only to load TypeScript; it prints medians and asserts nothing.

import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { it } from 'vitest';
import { setBridge } from '../client/bridge';
import { withConcurrency } from '../client/helpers';
import { call } from '../client/invoke';
import { bytesToBase64 } from '../storage/resources';
import { createResourceViewContext, decryptResourceToDataUrl, vcacheWritesSettled } from '../storage/resourceDisplay';
import { startServe } from '../tests/serveHost';

const ROUNDS = Number(process.env.QUILLMAR_BENCH_ROUNDS ?? 5);
const IMAGES = 100;
const SIZE = 500 * 1024;
const NB = 'benchNb1';

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

it('decryptResourceToDataUrl of 100 images of 500 KB against bare decrypt_resource_v2 calls', { timeout: 600_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'quillmar-bench-res-'));
  const host = await startServe({ barePages: ['index.html'] });
  try {
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    await call('create_and_register_notebook_key', { notebookId: NB, password: 'pw' });
    const shard = join(dir, 'NB', 'shard_0001', 'note0001', '._data', 'res_0001');
    mkdirSync(shard, { recursive: true });
    const paths: string[] = [];
    for (let i = 0; i < IMAGES; i++) {
      const destPath = join(shard, `img${String(i).padStart(5, '0')}.dat`);
      await call('encrypt_resource_to_v2', {
        destPath,
        bytesBase64: bytesToBase64(randomBytes(SIZE)),
        mimeType: 'image/jpeg',
        originalName: `${i}.jpg`,
        notebookId: NB,
      });
      paths.push(destPath);
    }
    const vcache = join(dir, 'NB', '.vcache');
    const time = async (fn: () => Promise<unknown>) => {
      const t = performance.now();
      await fn();
      return performance.now() - t;
    };
    const display = () => {
      const view = createResourceViewContext();
      return Promise.all(paths.map((p) => decryptResourceToDataUrl(view, p, 'image/jpeg', NB)));
    };
    const floor: number[] = [];
    const cold: number[] = [];
    const warm: number[] = [];
    for (let round = 0; round <= ROUNDS; round++) {
      const f = await time(() => withConcurrency(paths, 6, (p) => call('decrypt_resource_v2', { resourcePath: p, notebookId: NB })));
      rmSync(vcache, { recursive: true, force: true });
      const c = await time(display);
      await vcacheWritesSettled();
      const w = await time(display);
      if (round === 0) continue; // warm-up
      floor.push(f);
      cold.push(c);
      warm.push(w);
    }
    const fm = median(floor);
    const ms = (x: number) => `${x.toFixed(0)} ms`;
    console.log(
      `resource display bench, ${IMAGES} x ${SIZE / 1024} KB, median of ${ROUNDS}: floor ${ms(fm)}; cold ${ms(median(cold))} (${(median(cold) / fm).toFixed(2)}x); warm vcache ${ms(median(warm))} (${(median(warm) / fm).toFixed(2)}x)`,
    );
  } finally {
    setBridge(null);
    await host.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
