// Time to the first rendered frame of the main page in Chromium, served by `quillmar --serve`,
// and the size of the JavaScript that page loads before it can render.
//
//   npm --prefix ui run bench:first-frame        (QUILLMAR_BENCH_RUNS, QUILLMAR_BENCH_DIST)
//
// Each run loads the page in a fresh browser context (empty cache) and reads Chromium's
// first-contentful-paint: the page has no text until the frame has rendered, so that paint
// is the first frame of the interface. The built assets are whatever QUILLMAR_BENCH_DIST names
// (default ui/dist, so build first). It runs under vitest only to load TypeScript; it
// asserts nothing about speed.

import { readFileSync, readdirSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join, resolve } from 'node:path';
import { chromium, type Browser } from 'playwright-core';
import { it } from 'vitest';
import { startServe, UI_DIST } from '../tests/serveHost';

const CHROMIUM = process.env.QUILLMAR_CHROMIUM ?? '/usr/bin/chromium';

/** The scripts the main page needs before its first frame: its entry and the modules it preloads. */
function firstPageScripts(dist: string): string[] {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const refs = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]);
  return refs.map((r) => join(dist, r));
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

interface Measured {
  dist: string;
  scripts: number;
  raw: number;
  gzip: number;
  lazy: number;
  frames: number[];
}

function sizes(dist: string): Measured {
  const scripts = firstPageScripts(dist);
  const lazy = readdirSync(join(dist, 'assets')).filter((f) => f.endsWith('.js') && !scripts.some((s) => s.endsWith(f)));
  return {
    dist,
    scripts: scripts.length,
    raw: scripts.reduce((n, f) => n + readFileSync(f).length, 0),
    gzip: scripts.reduce((n, f) => n + gzipSync(readFileSync(f), { level: 9 }).length, 0),
    lazy: lazy.length,
    frames: [],
  };
}

async function firstFrame(browser: Browser, url: string): Promise<number> {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForSelector('[data-testid=vault-setup-description]');
    return await page.evaluate(
      () =>
        new Promise<number>((done) => {
          const read = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
          const now = read();
          if (now !== undefined) return done(now);
          new PerformanceObserver(() => {
            const v = read();
            if (v !== undefined) done(v);
          }).observe({ type: 'paint', buffered: true });
        }),
    );
  } finally {
    await context.close();
  }
}

// Several builds (a comma-separated list) are loaded in turn, run by run, so that a change
// in the machine's load falls on all of them alike.
async function main(): Promise<void> {
  const dists = (process.env.QUILLMAR_BENCH_DIST ?? UI_DIST).split(',').map((d) => resolve(d));
  const runs = Number(process.env.QUILLMAR_BENCH_RUNS ?? '15');
  const measured = dists.map(sizes);
  const hosts = await Promise.all(dists.map((uiDir) => startServe({ uiDir })));
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  try {
    // One warm-up load each, so that the first measured run does not pay for the browser's own start.
    for (let i = 0; i <= runs; i++) {
      for (const [k, host] of hosts.entries()) {
        const t = await firstFrame(browser, host.url);
        if (i > 0) measured[k].frames.push(t);
      }
    }
  } finally {
    await browser.close();
    await Promise.all(hosts.map((h) => h.stop()));
  }
  const kb = (n: number) => `${(n / 1000).toFixed(1)} kB`;
  for (const m of measured) {
    console.log(`${m.dist}\n  first page JavaScript: ${m.scripts} files, ${kb(m.raw)} raw, ${kb(m.gzip)} gzip; loaded later: ${m.lazy} files`);
    console.log(`  first rendered frame over ${runs} runs: median ${median(m.frames).toFixed(0)} ms, min ${Math.min(...m.frames).toFixed(0)} ms, max ${Math.max(...m.frames).toFixed(0)} ms`);
  }
}

it('measures the first page', main, 600_000);
