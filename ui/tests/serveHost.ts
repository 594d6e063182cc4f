// Starts the real back end as `quillmar --serve` for a test and connects clients to it.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { afterAll } from 'vitest';
import WebSocket from 'ws';
import { serveBridge, type SocketLike } from '../client/bridge';
import { scaled } from './timeouts';

const repo = resolve(import.meta.dirname, '../..');
export const QUILLMAR_BINARY = process.env.QUILLMAR_BINARY ?? join(repo, 'build/quillmar');
export const UI_DIST = join(repo, 'ui/dist');
export const haveBinary = existsSync(QUILLMAR_BINARY);
/** Under CI these tests always run, so that a missing binary or browser fails them instead of skipping. */

// Every program a test file started and has not stopped. A test that fails before its own
// stop (a hook that timed out, a throw in a set-up) must not leave its program running: the
// file's end, and the worker's exit, end whatever is left.
const running = new Set<ChildProcess>();
function endLeftovers(): void {
  for (const child of running) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  running.clear();
}
afterAll(endLeftovers);
process.once('exit', endLeftovers);

export interface ServeHandle {
  /** The printed address, with its token. */
  url: string;
  pid: number;
  /** The data folder, made by the program itself. */
  dataDir: string;
  origin: string;
  token: string;
  wsBase: string;
  stderr: () => string;
  /** The program's exit code, once it has ended. */
  exited: Promise<number | null>;
  /** A bridge speaking for the page at `pagePath` ("/", "/note-window.html?noteId=x"). */
  connect(pagePath?: string): Promise<ReturnType<typeof serveBridge>>;
  /** Writes one line to the program's standard input (with `input: true`). */
  send(line: unknown): void;
  /** The next output line after the ready line that `match` accepts, parsed. */
  nextOutput(match: (line: Record<string, unknown>) => boolean): Promise<Record<string, unknown>>;
  /** Makes the host emit an event through its test hook. */
  emitFromHost(event: string, label: string, payload: unknown): Promise<void>;
  stop(): Promise<void>;
}

/**
 * The environment of a program under test: its own spool and temp folders below `root`, so
 * that its start-up sweep never meets another run's files.
 */
export function isolatedEnv(root: string, extra: Record<string, string> = {}): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = { ...process.env, ...extra };
  for (const dir of ['run', 'tmp']) mkdirSync(join(root, dir), { recursive: true, mode: 0o700 });
  env.XDG_RUNTIME_DIR = join(root, 'run');
  env.TMPDIR = join(root, 'tmp');
  return env;
}

/** A loopback port free a moment ago, for a test's own server or for an address nothing answers. */
export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

/** An update address on a loopback port nothing listens on: a program's update check given it fails at once, as offline. */
export const unansweredUpdateEndpoint = async (): Promise<string> => `http://127.0.0.1:${await freePort()}/latest.json`;

/**
 * `uiDir`: the folder of pages, or null for the program's own built-in pages; `barePages`:
 * instead, a folder of these pages, each an empty document (all the host needs to serve;
 * the built interface is the browser test's). `input`: the program's standard input stays
 * open for `send`.
 */
export async function startServe(
  options: { uiDir?: string | null; barePages?: string[]; input?: boolean; args?: string[]; env?: Record<string, string> } = {},
): Promise<ServeHandle> {
  const root = mkdtempSync(join(tmpdir(), 'quillmar-serve-'));
  if (options.barePages) {
    const pages = join(root, 'pages');
    mkdirSync(pages);
    for (const page of options.barePages) writeFileSync(join(pages, page), '<!doctype html><div id="root"></div>');
    options = { ...options, uiDir: pages };
  }
  const dataDir = join(root, 'data');
  const env = isolatedEnv(root, { QUILLMAR_SERVE_TEST_HOOKS: '1', ...options.env });
  if (options.uiDir === null) delete env.QUILLMAR_UI_DIR;
  else env.QUILLMAR_UI_DIR = options.uiDir ?? UI_DIST;
  // The page's start-up update check never asks the real update server, unless a test names its own.
  const args = options.args ?? [];
  const update = args.includes('--update-endpoint') ? [] : ['--update-endpoint', await unansweredUpdateEndpoint()];
  const child: ChildProcess = spawn(QUILLMAR_BINARY, ['--serve', '--data-dir', dataDir, ...update, ...args], {
    env,
    stdio: [options.input ? 'pipe' : 'ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  child.once('exit', () => running.delete(child));
  let err = '';
  child.stderr!.on('data', (d: Buffer) => (err += d.toString()));
  // 'close' comes after the output streams have ended, so stderr is complete by then.
  const exited = new Promise<number | null>((r) => child.once('close', (code) => r(code)));
  const lines: string[] = [];
  const waiters: { match: (l: Record<string, unknown>) => boolean; resolve: (l: Record<string, unknown>) => void }[] = [];
  const offer = () => {
    for (const w of [...waiters]) {
      for (let i = 1; i < lines.length; i++) {
        const parsed = JSON.parse(lines[i]!) as Record<string, unknown>;
        if (w.match(parsed)) {
          lines.splice(i, 1);
          waiters.splice(waiters.indexOf(w), 1);
          w.resolve(parsed);
          break;
        }
      }
    }
  };
  const line = await new Promise<string>((resolveLine, reject) => {
    const rl = createInterface({ input: child.stdout! });
    const timer = setTimeout(() => reject(new Error(`no ready line from quillmar --serve; stderr: ${err}`)), scaled(15_000));
    rl.on('line', (l) => {
      lines.push(l);
      if (lines.length > 1) offer();
      if (lines.length === 1) {
        clearTimeout(timer);
        resolveLine(l);
      }
    });
    child.on('exit', (code) => reject(new Error(`quillmar --serve exited with ${code}; stderr: ${err}`)));
  });
  const url = (JSON.parse(line) as { serve: string }).serve;
  const parsed = new URL(url);
  const token = parsed.searchParams.get('token')!;
  const origin = parsed.origin;
  const res = await fetch(`${origin}/__serve/ws?token=${token}`);
  const { ws: wsBase } = (await res.json()) as { ws: string };
  const bridges: { close(): void }[] = [];
  return {
    url,
    pid: child.pid!,
    dataDir,
    origin,
    token,
    wsBase,
    stderr: () => err,
    exited,
    async connect(pagePath = '/') {
      const sep = pagePath.includes('?') ? '&' : '?';
      const bridge = serveBridge(`${wsBase}${pagePath}${sep}token=${token}`, (u) => new WebSocket(u) as unknown as SocketLike);
      bridges.push(bridge);
      await bridge.ready;
      return bridge;
    },
    send(value) {
      child.stdin!.write(`${JSON.stringify(value)}\n`);
    },
    nextOutput(match) {
      return new Promise((resolveLine) => {
        waiters.push({ match, resolve: resolveLine });
        offer();
      });
    },
    async emitFromHost(event, label, payload) {
      const r = await fetch(`${origin}/__test/emit?token=${token}`, { method: 'POST', body: JSON.stringify({ event, label, payload }) });
      if (!r.ok) throw new Error(`emit hook answered ${r.status}`);
    },
    async stop() {
      for (const b of bridges) b.close();
      child.stdin?.end();
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/** Points the program's settings at a vault, as an earlier run would have left them. */
export async function rememberVault(host: ServeHandle, path: string): Promise<void> {
  const bridge = await host.connect('/');
  await bridge.invoke('plugin:store|set', { path: 'vault-settings.json', key: 'vaultPath', value: path });
  await bridge.invoke('plugin:store|save', { path: 'vault-settings.json' });
  bridge.close();
}
