// Reading a large encrypted resource through the vault route of `quillmar --serve`: a
// 256 MiB chunk file fetched in consecutive open ranges (4 MiB each, as the answer caps
// them), against the one-core AES-256-GCM rate of `openssl speed` measured in the same run;
// and one range at 200 MiB against one at offset 0 (only the chunks of the range may be
// read, so the offset must not cost time). Prints the medians of ROUNDS rounds (default 5).
// A second floor in the same rounds: a bare server (node, in its own process) answering the
// same requests with 4 MiB from memory, read by the same client over the same loopback: what
// the client and the sockets allow any host at best. The client is bench/http_range_client.cpp.
// Usage: node bench/vault_range_bench.mjs [build-dir]   (needs build/quillmar and
// build/quillmar_vault_fixture; QUILLMAR_BENCH_DIR chooses the folder, default /dev/shm)
// From its third request on a note is answered in background mode, as pages see it;
// PRIORITY=normal names a new note in every request, so that each runs at normal priority.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join, resolve } from 'node:path';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import WebSocket from 'ws';

const MIB = 1 << 20;

// The bare server: each request head is answered with a 4 MiB body held in memory.
if (process.env.QUILLMAR_VAULT_BENCH_FLOOR === 'serve') {
  const body = Buffer.alloc(4 * MIB, 7);
  const server = createServer((c) => {
    let pending = '';
    c.setNoDelay(true);
    c.on('data', (d) => {
      pending += d.toString('latin1');
      for (let end; (end = pending.indexOf('\r\n\r\n')) >= 0; ) {
        pending = pending.slice(end + 4);
        c.write(`HTTP/1.1 206 Partial Content\r\nContent-Length: ${body.length}\r\n\r\n`);
        c.write(body);
      }
    });
  });
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));
  await new Promise(() => {});
}

const repo = resolve(import.meta.dirname, '..');
const build = resolve(repo, process.argv[2] ?? 'build');
const rounds = Number(process.env.ROUNDS ?? 5);
const SIZE = 256 * MIB;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function opensslRate() {
  const out = execFileSync('openssl', ['speed', '-evp', 'aes-256-gcm', '-bytes', '1048576'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const line = out.split('\n').find((l) => /^aes-256-gcm/i.test(l));
  return (parseFloat(line.trim().split(/\s+/).pop()) * 1000) / MIB; // "…k" is 1000s of bytes per second
}

const work = mkdtempSync(join(process.env.QUILLMAR_BENCH_DIR ?? '/dev/shm', 'quillmar-vault-bench-'));
const root = join(work, 'vault', 'NB');
const file = join(root, 'shard_0001', 'note1', '._data', 'bi', 'big.bin');
const plain = join(work, 'plain.bin');
const block = randomBytes(MIB);
writeFileSync(plain, Buffer.concat(Array.from({ length: SIZE / MIB }, () => block)));
const created = JSON.parse(execFileSync(join(build, 'quillmar_vault_fixture'), [plain, file, 'application/octet-stream', 'pw'], { encoding: 'utf8' }));
rmSync(plain);

const program = spawn(join(build, 'quillmar'), ['--serve', '--data-dir', join(work, 'data')], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = new URL(JSON.parse(await new Promise((ok) => createInterface({ input: program.stdout }).once('line', ok))).serve);
const token = url.searchParams.get('token');
const { ws } = await (await fetch(`${url.origin}/__serve/ws?token=${token}`)).json();
const socket = new WebSocket(`${ws}/?token=${token}`);
await new Promise((ok, fail) => socket.once('open', ok).once('error', fail));
let nextId = 1;
const pending = new Map();
socket.on('message', (data) => {
  const m = JSON.parse(String(data));
  const p = pending.get(m.id);
  if (p) m.err === undefined ? p.ok(m.ok) : p.fail(new Error(m.err));
});
const invoke = (cmd, args) =>
  new Promise((ok, fail) => {
    const id = nextId++;
    pending.set(id, { ok, fail });
    socket.send(JSON.stringify({ id, cmd, args }));
  });
await invoke('register_notebook_root', { notebookId: 'nb', rootPath: root });
await invoke('unlock_with_password_and_register', {
  notebookId: 'nb', password: 'pw', saltHex: created.salt, argon2Params: created.argon2_params,
  passwordWrappedKey: created.password_wrapped_key, verifyBlob: created.verify_blob,
});

let requests = 0;
const note = () => (process.env.PRIORITY === 'normal' ? `shard_0001%2Fn${requests++}` : 'shard_0001%2Fnote1');

// The client is a small C++ program (bench/http_range_client.cpp, built here): one
// kept-alive connection whose answers are read whole, their bodies counted, not copied. A client
// in JavaScript spends longer on each 4 MiB answer than the host itself, and caps both the
// vault and the bare server below what the loopback carries.
const clientProgram = join(work, 'http_range_client');
execFileSync('c++', ['-O2', '-std=c++20', '-o', clientProgram, join(repo, 'bench', 'http_range_client.cpp')]);
function openClient(port) {
  const child = spawn(clientProgram, [String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()(l));
  // `requests` GETs from `start` on, `step` apart, each answered 206 with `expected` bytes:
  // their time in ms.
  const run = (target, start, requests, step, expected) =>
    new Promise((ok, fail) => {
      waiting.push((l) => (l.startsWith('ok ') ? ok(Number(l.slice(3)) / 1000) : fail(new Error(`${target}: ${l}`))));
      child.stdin.write(`${target} ${start} ${requests} ${step} ${expected}\n`);
    });
  return { run, close: () => child.kill('SIGTERM') };
}
const vault = openClient(Number(url.port));
const floorServer = spawn(process.execPath, [import.meta.filename], { env: { ...process.env, QUILLMAR_VAULT_BENCH_FLOOR: 'serve' }, stdio: ['ignore', 'pipe', 'inherit'] });
const floorPort = Number(await new Promise((ok) => createInterface({ input: floorServer.stdout }).once('line', ok)));
const bare = openClient(floorPort);
const RANGE = 4 * MIB;
const ranges = SIZE / RANGE;

// The 256 MiB in consecutive 4 MiB answers of the bare server, in MiB/s.
async function bareRate() {
  return (SIZE / MIB) / ((await bare.run('/', 0, ranges, RANGE, RANGE)) / 1000);
}

const target = () => `/vault/resource?res=big.bin&k=nb&n=${note()}&token=${token}`;
// With PRIORITY=normal every request names a new note, so the run goes one request a line.
async function vaultRate() {
  let ms = 0;
  if (process.env.PRIORITY === 'normal') {
    for (let start = 0; start < SIZE; start += RANGE) ms += await vault.run(target(), start, 1, 0, RANGE);
  } else {
    ms = await vault.run(target(), 0, ranges, RANGE, RANGE);
  }
  return (SIZE / MIB) / (ms / 1000);
}
const range = (start) => vault.run(target(), start, 1, 0, RANGE);

const openssl = [], whole = [], at0 = [], at200 = [], transport = [];
try {
  await range(0); // the file into the page cache
  await bareRate();
  for (let round = 0; round < rounds; ++round) {
    openssl.push(opensslRate());
    transport.push(await bareRate());
    whole.push(await vaultRate());
    for (let i = 0; i < 5; ++i) {
      at0.push(await range(0));
      at200.push(await range(200 * MIB));
    }
  }
} finally {
  vault.close();
  bare.close();
  floorServer.kill('SIGTERM');
  socket.close();
  program.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
const rate = median(whole), floor = median(openssl);
console.log(`load ${execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).trim()} (${execFileSync('nproc', { encoding: 'utf8' }).trim()} cores)`);
console.log(`priority: ${process.env.PRIORITY === 'normal' ? 'normal' : 'background from the third request of the note'}`);
console.log(`256 MiB in 4 MiB open ranges: ${rate.toFixed(1)} MiB/s; openssl aes-256-gcm one core: ${floor.toFixed(1)} MiB/s; ratio ${(rate / floor).toFixed(2)} (goal >= 0.5)`);
console.log(`the same answers from a bare server's memory: ${median(transport).toFixed(1)} MiB/s, ${(median(transport) / floor).toFixed(2)} of openssl; the vault ${(rate / median(transport)).toFixed(2)} of it`);
console.log(`one range at 0: ${median(at0).toFixed(2)} ms; at 200 MiB: ${median(at200).toFixed(2)} ms; ratio ${(median(at200) / median(at0)).toFixed(2)} (goal <= 1.2)`);
