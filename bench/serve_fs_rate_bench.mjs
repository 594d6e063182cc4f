// The pages' file service at 8 calls in flight over `quillmar --serve`, from a page in
// Chromium, against its floors in the same run:
//   exists             `plugin:fs|exists` of 64 files in turn, against a thread pool's stat()
//   new 4 KB files     `plugin:fs|write_text_file` with createNew, against a thread pool's
//                      open, write, fsync, close of as many new files
//   replaced files     `plugin:fs|write_text_file` over the 64 files in turn, against the
//                      pool's write of a temporary, fsync, rename and the folder's fsync
//   messaging          a command the dispatcher refuses at once, `exists` and new 4 KB files
//                      again, against a bare WebSocket echo server answering the same frames
//                      to the same page: the most the page's messaging allows each call
// The floor's pool has 8 threads (bench/fs_pool_floor.cpp, built with the benchmarks). Each
// round runs every row, the service and its floor in alternating order; prints the medians
// of the rates over the rounds and their ratios (goal: within 1.5x of the floor).
// The files go to a folder on the disk of $BENCH_DIR (default: the build folder), since a
// memory volume makes fsync free.
// Usage: node bench/serve_fs_rate_bench.mjs [build-dir]   (a build with -DQUILLMAR_BUILD_BENCHMARKS=ON)
//   ($ROUNDS rounds, default 5; $CALLS small calls a row, default 4000; $WRITES writes, default 1000;
//   $FLOOR_TOOL the floor's program, default <build-dir>/bench/fs_pool_floor, for a build without it)
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { WebSocketServer } from 'ws';
import { quantile, startServe } from './serve_start.mjs';

const repo = resolve(import.meta.dirname, '..');
const build = resolve(repo, process.argv[2] ?? 'build');
const floorTool = resolve(process.env.FLOOR_TOOL ?? join(build, 'bench', 'fs_pool_floor'));
const rounds = Number(process.env.ROUNDS ?? 5);
const calls = Number(process.env.CALLS ?? 4000);
const writes = Number(process.env.WRITES ?? 1000);
const chromiumPath = process.env.QUILLMAR_CHROMIUM ?? '/usr/bin/chromium';
const IN_FLIGHT = 8;
const FILES = 64;
const DATA = 'x'.repeat(4096);

const root = mkdtempSync(join(resolve(process.env.BENCH_DIR ?? build), 'fs-rate-bench-'));
const pages = join(root, 'pages');
const service = join(root, 'service');
const floorDir = join(root, 'floor');
for (const d of [pages, service, floorDir]) mkdirSync(d, { recursive: true });
// The page is a blank one of the program's origin: the socket admits only its own pages.
writeFileSync(join(pages, 'index.html'), '<!doctype html><title>bench</title>');
for (let i = 0; i < FILES; ++i) writeFileSync(join(service, `f${i}`), DATA);

const { quillmar, url, token, ws } = await startServe(build, join(root, 'data'), { QUILLMAR_UI_DIR: pages });
// The echo server serves the same blank page and its socket on one port of its own (the
// program's pages may reach only the program).
const echoHttp = createServer((req, res) => res.end('<!doctype html><title>bench</title>'));
const echo = new WebSocketServer({ server: echoHttp });
echo.on('connection', (socket) => socket.on('message', (data) => socket.send(String(data))));
await new Promise((ok) => echoHttp.listen(0, '127.0.0.1', ok));
const echoOrigin = `http://127.0.0.1:${echoHttp.address().port}/`;
const echoUrl = `ws://127.0.0.1:${echoHttp.address().port}/`;

const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
const context = await browser.newContext();
const page = await context.newPage();
await page.goto(url.href);
const echoPage = await context.newPage();
await echoPage.goto(echoOrigin);

// Runs `frames` over a socket to `to` from its page, IN_FLIGHT at a time; answers the calls a
// second, or throws the first error answered.
const rateOf = (to, frames, expectErr) =>
  (to === echoUrl ? echoPage : page).evaluate(
    ({ to, frames, inFlight, expectErr }) =>
      new Promise((ok, fail) => {
        const socket = new WebSocket(to);
        socket.onerror = () => fail(new Error(`cannot reach ${to}`));
        socket.onopen = () => {
          let sent = 0;
          let answered = 0;
          const t0 = performance.now();
          socket.onmessage = (e) => {
            const m = JSON.parse(e.data);
            if ('err' in m && !expectErr) return fail(new Error(m.err));
            if ('ok' in m && expectErr) return fail(new Error(`not refused: ${e.data}`));
            if (++answered === frames.length) {
              const s = (performance.now() - t0) / 1000;
              socket.close();
              return ok(frames.length / s);
            }
            if (sent < frames.length) socket.send(frames[sent++]);
          };
          while (sent < Math.min(inFlight, frames.length)) socket.send(frames[sent++]);
        };
      }),
    { to, frames, inFlight: IN_FLIGHT, expectErr },
  );

const socketUrl = `${ws}/?token=${token}`;
const frame = (id, cmd, args) => JSON.stringify({ id, cmd, args });
const existsFrames = () => Array.from({ length: calls }, (_, i) => frame(i + 1, 'plugin:fs|exists', { path: join(service, `f${i % FILES}`) }));
const refusedFrames = () => Array.from({ length: calls }, (_, i) => frame(i + 1, 'no_such_command', { path: join(service, `f${i % FILES}`) }));
const newFrames = (r, prefix = 'n') => Array.from({ length: writes }, (_, i) => frame(i + 1, 'plugin:fs|write_text_file', { path: join(service, `${prefix}-${r}-${i}`), data: DATA, createNew: true }));
const replacedFrames = () => Array.from({ length: writes }, (_, i) => frame(i + 1, 'plugin:fs|write_text_file', { path: join(service, `f${i % FILES}`), data: DATA }));
const floor = (mode, n, tag) => JSON.parse(execFileSync(floorTool, [mode, floorDir, String(n), String(IN_FLIGHT), tag], { encoding: 'utf8' })).rate;

// Each row: the service's run and its floor's, by round.
const rows = {
  'exists': { service: () => rateOf(socketUrl, existsFrames(), false), floor: (r) => floor('exists', calls, `e${r}`), floorName: 'stat pool' },
  'new 4 KB files': { service: (r) => rateOf(socketUrl, newFrames(r), false), floor: (r) => floor('new', writes, `n${r}`), floorName: 'write pool' },
  'replaced files': { service: () => rateOf(socketUrl, replacedFrames(), false), floor: (r) => floor('replaced', writes, `r${r}`), floorName: 'replace pool' },
  'refused call': { service: () => rateOf(socketUrl, refusedFrames(), true), floor: () => rateOf(echoUrl, refusedFrames(), false), floorName: 'echo server' },
  'exists (messaging)': { service: () => rateOf(socketUrl, existsFrames(), false), floor: () => rateOf(echoUrl, existsFrames(), false), floorName: 'echo server' },
  'new files (msg)': { service: (r) => rateOf(socketUrl, newFrames(r, 'm'), false), floor: (r) => rateOf(echoUrl, newFrames(r, 'm'), false), floorName: 'echo server' },
};

try {
  await rateOf(socketUrl, [frame(1, 'grant_fs_scope', { path: service })], false);
  await rateOf(socketUrl, existsFrames().slice(0, 500), false);  // warm-up
  await rateOf(echoUrl, existsFrames().slice(0, 500), false);
  const rates = Object.fromEntries(Object.keys(rows).map((k) => [k, { service: [], floor: [] }]));
  for (let r = 0; r < rounds; ++r) {
    for (const [name, row] of Object.entries(rows)) {
      const order = r % 2 === 0 ? ['service', 'floor'] : ['floor', 'service'];
      for (const which of order) rates[name][which].push(await row[which](r));
    }
  }
  console.log(`load ${loadavg().map((x) => x.toFixed(1)).join(' ')}; ${rounds} rounds, ${IN_FLIGHT} in flight; ${calls} small calls, ${writes} writes a row`);
  for (const [name, row] of Object.entries(rows)) {
    const s = quantile(rates[name].service, 0.5);
    const f = quantile(rates[name].floor, 0.5);
    console.log(`${name.padEnd(20)} service ${s.toFixed(0).padStart(8)}/s   ${row.floorName.padEnd(12)} ${f.toFixed(0).padStart(8)}/s   floor/service ${(f / s).toFixed(2)}x (goal 1.5x)`);
  }
} finally {
  await browser.close();
  echo.close();
  echoHttp.close();
  quillmar.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
