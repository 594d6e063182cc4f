// File reads through the page services over `quillmar --serve`'s socket against the
// cheapest command on the same socket: 1,000 `plugin:fs|read_text_file` calls of a 4 KB
// file and as many `notebook_key_holders` calls (synchronous, no file: the floor of one
// round trip), interleaved in one run, one call in flight at a time. Prints p50 and p95 of
// each and the ratio of the medians (goal: within 1.5x).
// Usage: node bench/serve_fs_bench.mjs [build-dir]   (calls from $CALLS, default 1000)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import WebSocket from 'ws';
import { quantile, startServe } from './serve_start.mjs';

const repo = resolve(import.meta.dirname, '..');
const build = resolve(repo, process.argv[2] ?? 'build');
const calls = Number(process.env.CALLS ?? 1000);

const root = mkdtempSync(join(tmpdir(), 'quillmar-fs-bench-'));
const data = join(root, 'data');
const files = join(root, 'files');
mkdirSync(files, { recursive: true });
const file = join(files, 'four-k.txt');
writeFileSync(file, 'x'.repeat(4096));

const { quillmar, token, ws } = await startServe(build, data);
const socket = new WebSocket(`${ws}/?token=${token}`);
await new Promise((ok, fail) => {
  socket.once('open', ok);
  socket.once('error', fail);
});

let nextId = 1;
const pending = new Map();
socket.on('message', (text) => {
  const msg = JSON.parse(String(text));
  const p = pending.get(msg.id);
  if (!p) return;
  pending.delete(msg.id);
  if ('err' in msg) p.fail(new Error(msg.err));
  else p.ok(msg.ok);
});
const invoke = (cmd, args) =>
  new Promise((ok, fail) => {
    const id = nextId++;
    pending.set(id, { ok, fail });
    socket.send(JSON.stringify({ id, cmd, args }));
  });

const read = () => invoke('plugin:fs|read_text_file', { path: file });
const floor = () => invoke('notebook_key_holders', {});
const timed = async (fn) => {
  const t0 = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - t0) / 1e3;  // microseconds
};


try {
  await invoke('grant_fs_scope', { path: files });
  if ((await read()).length !== 4096) throw new Error('the file read back is not the one written');
  for (let i = 0; i < 100; ++i) {
    await read();
    await floor();
  }
  const times = { read: [], floor: [] };
  for (let i = 0; i < calls; ++i) {
    const order = i % 2 === 0 ? ['read', 'floor'] : ['floor', 'read'];
    for (const which of order) times[which].push(await timed(which === 'read' ? read : floor));
  }
  const row = (name, xs) => `${name}  p50 ${quantile(xs, 0.5).toFixed(1)} us  p95 ${quantile(xs, 0.95).toFixed(1)} us`;
  console.log(`calls: ${calls} of each, interleaved`);
  console.log(row('fs|read_text_file (4 KB)  ', times.read));
  console.log(row('notebook_key_holders floor', times.floor));
  console.log(`ratio at p50 ${(quantile(times.read, 0.5) / quantile(times.floor, 0.5)).toFixed(2)}x (goal 1.5x)`);
} finally {
  socket.close();
  quillmar.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
