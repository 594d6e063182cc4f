// How long one window's calls wait behind another window's 50 MiB call over
// `quillmar --serve`: window "main" sends one large call (a 50 MiB `plugin:fs|write_file`,
// a `plugin:fs|read_file` answered with 50 MiB, a 50 MiB command the dispatcher refuses)
// while a note window sends small calls one after another (`plugin:fs|exists`, then the
// `notebook_key_holders` command). Each round reports the longest small call that ran while
// the large one was in flight, less the small calls' median with nothing else running (the
// floor of the same run). Prints the medians over the rounds (goal: at most 50 ms). The note
// window runs on a thread of its own, so that the benchmark's own handling of the large
// message (sending it, taking its answer in) never counts as a wait.
// Usage: node bench/serve_cross_window_bench.mjs [build-dir]   (rounds from $ROUNDS, default 5)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import WebSocket from 'ws';
import { quantile, startServe } from './serve_start.mjs';

const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms

async function connect(ws, token, path) {
  const socket = new WebSocket(`${ws}${path}${path.includes('?') ? '&' : '?'}token=${token}`, { maxPayload: 512 << 20 });
  await new Promise((ok, fail) => {
    socket.once('open', ok);
    socket.once('error', fail);
  });
  let nextId = 1;
  const pending = new Map();
  socket.on('message', (data) => {
    // A large answer is not parsed: its id is at its start.
    const head = data.length > 4096 ? String(data.subarray(0, 64)) : null;
    const msg = head ? { id: Number(/"id":(\d+)/.exec(head)[1]), ok: /"ok":/.test(head) ? true : undefined, err: /"err":/.test(head) ? String(data) : undefined } : JSON.parse(String(data));
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    p(msg);
  });
  const send = (text, id) =>
    new Promise((ok) => {
      pending.set(id, ok);
      socket.send(text);
    });
  return {
    socket,
    invoke: (cmd, args) => {
      const id = nextId++;
      return send(JSON.stringify({ id, cmd, args }), id);
    },
    // A message built beforehand, so that building it is not timed.
    raw: (build) => {
      const id = nextId++;
      return send(build(id), id);
    },
  };
}

if (!isMainThread) {
  // The note window: small calls one after another between "start" and "stop", their times
  // sent back at each stop.
  const { ws, token, small } = workerData;
  const note = await connect(ws, token, '/note-window.html?noteId=bench');
  const calls = [() => note.invoke('plugin:fs|exists', { path: small }), () => note.invoke('notebook_key_holders', {})];
  let running = false;
  let loop = Promise.resolve();
  parentPort.on('message', async (m) => {
    if (m === 'start') {
      running = true;
      loop = (async () => {
        const times = [];
        for (let i = 0; running; ++i) {
          const t0 = now();
          const answer = await calls[i % 2]();
          if (i === 0 && answer.ok !== true) throw new Error(`the note window cannot reach the files: ${JSON.stringify(answer)}`);
          times.push(now() - t0);
        }
        return times;
      })();
      parentPort.postMessage('started');
    } else if (m === 'stop') {
      running = false;
      parentPort.postMessage(await loop);
    } else if (m === 'end') {
      note.socket.close();
      parentPort.close();
    }
  });
  parentPort.postMessage('ready');
} else {
const repo = resolve(import.meta.dirname, '..');
const build = resolve(repo, process.argv[2] ?? 'build');
const rounds = Number(process.env.ROUNDS ?? 5);
const LARGE = 50 << 20;

const root = mkdtempSync(join(tmpdir(), 'quillmar-cross-bench-'));
const data = join(root, 'data');
const files = join(root, 'files');
mkdirSync(files, { recursive: true });
const small = join(files, 'small.txt');
writeFileSync(small, 'x');
// Its base64 answer is 50 MiB.
const big = join(files, 'big.bin');
writeFileSync(big, Buffer.alloc((LARGE / 4) * 3, 7));

const { quillmar, token, ws } = await startServe(build, data);

const main = await connect(ws, token, '/');
const note = new Worker(new URL(import.meta.url), { workerData: { ws, token, small } });
note.on('error', (e) => {
  console.error(e);
  process.exit(1);
});
const fromNote = () => new Promise((ok) => note.once('message', ok));
const toNote = (m) => {
  const answer = fromNote();
  note.postMessage(m);
  return answer;
};

const payload = Buffer.alloc((LARGE / 4) * 3, 9).toString('base64');
const largeCalls = {
  'fs|write_file, 50 MiB asked': () => main.raw((id) => `{"id":${id},"cmd":"plugin:fs|write_file","args":{"path":${JSON.stringify(join(files, 'out.bin'))},"data":"${payload}"}}`),
  'fs|read_file, 50 MiB answered': () => main.invoke('plugin:fs|read_file', { path: big }),
  'command of 50 MiB, refused': () => main.raw((id) => `{"id":${id},"cmd":"no_such_command","args":{"text":"${payload}"}}`),
};

try {
  await fromNote();  // ready
  await main.invoke('grant_fs_scope', { path: files });
  await toNote('start');
  await new Promise((ok) => setTimeout(ok, 300));
  const floorTimes = (await toNote('stop')).slice(100);
  const floor = quantile(floorTimes, 0.5);
  console.log(`load ${loadavg().map((x) => x.toFixed(1)).join(' ')}; small call alone: p50 ${floor.toFixed(2)} ms, p95 ${quantile(floorTimes, 0.95).toFixed(2)} ms`);
  for (const [name, large] of Object.entries(largeCalls)) {
    const waits = [];
    const spans = [];
    for (let r = 0; r < rounds; ++r) {
      await toNote('start');
      const t0 = now();
      const answer = await large();
      spans.push(now() - t0);
      const times = await toNote('stop');
      if (name.startsWith('fs|') && !('ok' in answer)) throw new Error(`${name}: ${answer.err}`);
      waits.push(Math.max(...times) - floor);
    }
    console.log(`${name}: the note window waited at most ${quantile(waits, 0.5).toFixed(1)} ms (median of ${rounds} rounds; worst ${Math.max(...waits).toFixed(1)} ms); the large call took ${quantile(spans, 0.5).toFixed(0)} ms (goal: at most 50 ms)`);
  }
} finally {
  note.postMessage('end');
  main.socket.close();
  quillmar.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
}
