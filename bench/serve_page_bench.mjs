// First page rendered in Chromium: `quillmar --serve` against a plain static server
// (python3 -m http.server) of the same ui/dist, in alternation, each round in a fresh
// browser context (empty cache). Prints the median of each and their ratio.
// Usage: node bench/serve_page_bench.mjs [build-dir]   (rounds from $ROUNDS, default 11)
// The build must embed the current ui/dist (run `npm --prefix ui run build` before
// building); the script stops when the two servers answer different pages.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const repo = resolve(import.meta.dirname, '..');
const build = resolve(repo, process.argv[2] ?? 'build');
const rounds = Number(process.env.ROUNDS ?? 11);
const chromiumPath = process.env.QUILLMAR_CHROMIUM ?? '/usr/bin/chromium';
const dist = join(repo, 'ui/dist');

const freePort = () =>
  new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });

function firstLine(child) {
  return new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).once('line', ok);
    child.once('exit', (code) => fail(new Error(`exited with ${code}`)));
  });
}

async function waitForHttp(url) {
  for (let i = 0; i < 100; ++i) {
    try {
      await fetch(url);
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw new Error(`no answer from ${url}`);
}

const data = mkdtempSync(join(tmpdir(), 'quillmar-serve-bench-'));
const quillmar = spawn(join(build, 'quillmar'), ['--serve', '--data-dir', join(data, 'data')], { stdio: ['ignore', 'pipe', 'inherit'] });
const servedUrl = JSON.parse(await firstLine(quillmar)).serve;
const port = await freePort();
const python = spawn('python3', ['-m', 'http.server', '--bind', '127.0.0.1', '--directory', dist, String(port)], { stdio: 'ignore' });
const staticUrl = `http://127.0.0.1:${port}/`;
await waitForHttp(staticUrl);
const [servedIndex, staticIndex] = await Promise.all([fetch(servedUrl), fetch(staticUrl)].map(async (r) => (await r).text()));
if (servedIndex !== staticIndex) {
  quillmar.kill('SIGTERM');
  python.kill('SIGTERM');
  throw new Error('the build embeds another ui/dist than the one on disk: build the interface, then the program');
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

// Milliseconds from navigation to the frame's title on screen.
async function firstRender(url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const t0 = performance.now();
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForSelector('[data-testid=frame-title]', { state: 'visible' });
  const ms = performance.now() - t0;
  await context.close();
  return ms;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const times = { serve: [], static: [] };
try {
  await firstRender(servedUrl);  // warm the browser process itself, not either server's cache
  await firstRender(staticUrl);
  for (let i = 0; i < rounds; ++i) {
    const order = i % 2 === 0 ? ['serve', 'static'] : ['static', 'serve'];
    for (const which of order) times[which].push(await firstRender(which === 'serve' ? servedUrl : staticUrl));
  }
} finally {
  await browser.close();
  quillmar.kill('SIGTERM');
  python.kill('SIGTERM');
  rmSync(data, { recursive: true, force: true });
}
const ms = { serve: median(times.serve), static: median(times.static) };
console.log(`rounds: ${rounds}`);
console.log(`quillmar --serve  median ${ms.serve.toFixed(1)} ms  [${times.serve.map((t) => t.toFixed(0)).join(' ')}]`);
console.log(`static server     median ${ms.static.toFixed(1)} ms  [${times.static.map((t) => t.toFixed(0)).join(' ')}]`);
console.log(`ratio ${(ms.serve / ms.static).toFixed(2)}x`);
