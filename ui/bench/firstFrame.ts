// Time to the first rendered frame of the main page in Chromium, served by `quillmar --serve`,
// and the size of the JavaScript it fetched before that frame.
//
//   npm --prefix ui run bench:first-frame        (QUILLMAR_BENCH_RUNS, QUILLMAR_BENCH_DIST)
//
// Each run loads the page in a fresh browser context (empty cache) and reads Chromium's
// first-contentful-paint: the page has no text until the frame has rendered, so that paint
// is the first frame of the interface. The built assets are whatever QUILLMAR_BENCH_DIST names
// (default ui/dist, so build first). It runs under vitest only to load TypeScript; it
// asserts nothing about speed.

import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join, resolve } from 'node:path';
import { chromium, type Browser } from 'playwright-core';
import { it } from 'vitest';
import { startServe, UI_DIST } from '../tests/serveHost';

const CHROMIUM = process.env.QUILLMAR_CHROMIUM ?? '/usr/bin/chromium';

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

interface Load {
  /** Chromium's first-contentful-paint, ms after navigation start. */
  frame: number;
  /** The module scripts fetched before that frame, as asset paths. */
  scripts: string[];
}

async function firstFrame(browser: Browser, url: string): Promise<Load> {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForSelector('[data-testid=vault-setup-description]');
    return await page.evaluate(
      () =>
        new Promise<Load>((done) => {
          const finish = (frame: number) => {
            const scripts = performance
              .getEntriesByType('resource')
              .filter((e) => (e as PerformanceResourceTiming).responseEnd <= frame && /\/assets\/[^/]+\.js$/.test(new URL(e.name).pathname))
              .map((e) => new URL(e.name).pathname.slice(1));
            done({ frame, scripts });
          };
          const read = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
          const now = read();
          if (now !== undefined) return finish(now);
          new PerformanceObserver(() => {
            const v = read();
            if (v !== undefined) finish(v);
          }).observe({ type: 'paint', buffered: true });
        }),
    );
  } finally {
    await context.close();
  }
}

function sizes(dist: string, scripts: string[]): string {
  const files = scripts.map((s) => join(dist, s));
  const raw = files.reduce((n, f) => n + readFileSync(f).length, 0);
  const gz = files.reduce((n, f) => n + gzipSync(readFileSync(f), { level: 9 }).length, 0);
  const kb = (n: number) => `${(n / 1000).toFixed(1)} kB`;
  return `${files.length} scripts, ${kb(raw)} raw, ${kb(gz)} gzip`;
}

// Several builds (a comma-separated list) are loaded in turn, run by run, so that a change
// in the machine's load falls on all of them alike.
async function main(): Promise<void> {
  const dists = (process.env.QUILLMAR_BENCH_DIST ?? UI_DIST).split(',').map((d) => resolve(d));
  const runs = Number(process.env.QUILLMAR_BENCH_RUNS ?? '15');
  const frames: number[][] = dists.map(() => []);
  const scripts: string[][] = dists.map(() => []);
  const hosts = await Promise.all(dists.map((uiDir) => startServe({ uiDir })));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  try {
    // One warm-up load each, so that the first measured run does not pay for the browser's own start.
    for (let i = 0; i <= runs; i++) {
      for (const [k, host] of hosts.entries()) {
        const load = await firstFrame(browser, host.url);
        if (i === 0) continue;
        frames[k].push(load.frame);
        scripts[k] = [...new Set([...scripts[k], ...load.scripts])];
      }
    }
  } finally {
    await browser.close();
    await Promise.all(hosts.map((h) => h.stop()));
  }
  for (const [k, dist] of dists.entries()) {
    const f = frames[k];
    console.log(`${dist}\n  JavaScript before the first frame: ${sizes(dist, scripts[k])}`);
    console.log(
      `  first rendered frame over ${runs} runs: median ${median(f).toFixed(0)} ms, min ${Math.min(...f).toFixed(0)} ms, max ${Math.max(...f).toFixed(0)} ms`,
    );
  }
}

it('measures the first page', main, 600_000);
