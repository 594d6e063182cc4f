// `quillmar --serve` as a separate process under load and across page lifetimes: clients
// without the token or that trickle their heads cost it no thread and block no good
// request, its own pages go out as the build compressed them, a reload of the main page
// wipes the keys, and the data folder is private in every mode.

import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { get } from 'node:http';
import { connect, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { brotliDecompressSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { QUILLMAR_BINARY, isolatedEnv, startServe, type ServeHandle } from '../serveHost';
import { scaled } from '../timeouts';

const threads = (pid: number) => readdirSync(`/proc/${pid}/task`).length;
const portOf = (url: string) => Number(new URL(url).port);

// A raw connection that has sent `head`; resolves once connected and written.
const openRaw = (port: number, head: string) =>
  new Promise<Socket>((resolve, reject) => {
    const s = connect(port, '127.0.0.1', () => {
      if (head) s.write(head);
      resolve(s);
    });
    s.on('error', (e) => (s.writable ? reject(e) : undefined));
  });

// Resolves with the first bytes the host answers on `s`.
const firstAnswer = (s: Socket) => new Promise<string>((resolve) => s.once('data', (d) => resolve(d.toString())));

const page = (url: string, encoding: string, cookie = '') =>
  new Promise<{ status: number; headers: Record<string, string | string[] | undefined>; body: Buffer }>((resolve, reject) => {
    get(url, { headers: { 'accept-encoding': encoding, cookie } }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });

describe('quillmar --serve under load', () => {
  let host: ServeHandle;
  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html'] });
  });
  afterAll(async () => host?.stop());

  it(
    'holds thousands of connections without the token on no thread of their own',
    async () => {
      const warm = await host.connect('/');
      await expect(warm.invoke('nope', {})).rejects.toBe('Command nope not found');
      warm.close();
      const start = threads(host.pid);
      const http = portOf(host.origin);
      const ws = portOf(host.wsBase);
      // Silent, half-sent and whole requests without the token, on both listeners.
      const kinds = [
        { port: ws, head: '' },
        { port: ws, head: 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n' },
        { port: ws, head: 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n', refused: true },
        { port: http, head: '' },
        { port: http, head: 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n' },
        { port: http, head: 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', refused: true },
      ];
      let peak = 0;
      for (let round = 0; round < 12; ++round) {
        const open = await Promise.all(
          Array.from({ length: 250 }, (_, i) => kinds[i % kinds.length]).map(async (k) => {
            const s = await openRaw(k.port, k.head);
            return { s, answer: k.refused ? firstAnswer(s) : null };
          }),
        );
        // The host has reached every whole request of the round: each was refused.
        for (const { answer } of open) if (answer) expect(await answer).toMatch(/^HTTP\/1\.1 403 /);
        peak = Math.max(peak, threads(host.pid));
        for (const { s } of open) s.destroy();
      }
      expect(peak).toBeLessThanOrEqual(start);
      expect((await fetch(host.url)).status).toBe(200);
      const after = await host.connect('/');
      await expect(after.invoke('nope', {})).rejects.toBe('Command nope not found');
      expect(threads(host.pid)).toBe(start);
    },
    scaled(60_000),
  );

  it('answers a good page and socket while many clients trickle their heads', async () => {
    const slow = await Promise.all(
      Array.from({ length: 64 }, (_, i) =>
        openRaw(i % 2 ? portOf(host.wsBase) : portOf(host.origin), `GET /?token=${host.token} HTTP/1.1\r\n`),
      ),
    );
    const trickle = setInterval(() => slow.forEach((s) => s.write('X-Slow: 1\r\n')), 20);
    try {
      expect((await fetch(host.url)).status).toBe(200);
      const bridge = await host.connect('/');
      await expect(bridge.invoke('nope', {})).rejects.toBe('Command nope not found');
    } finally {
      clearInterval(trickle);
      slow.forEach((s) => s.destroy());
    }
  });
});

describe('quillmar --serve with its own pages', () => {
  let host: ServeHandle;
  beforeAll(async () => {
    host = await startServe({ uiDir: null });
  });
  afterAll(async () => host?.stop());

  it('sends the stored brotli stream as it is, and keeps only hashed assets for good', async () => {
    const plain = await page(host.url, 'identity');
    expect(plain.status).toBe(200);
    expect(plain.headers['content-encoding']).toBeUndefined();
    const cookie = String(plain.headers['set-cookie']).split(';')[0];
    const asset = /"(\/assets\/[^"]+\.js)"/.exec(plain.body.toString())![1];
    const cases = [
      { path: '/', cache: 'no-cache', same: plain.body },
      { path: asset, cache: 'private, max-age=31536000, immutable', same: null },
      { path: '/assets/missing.js', cache: 'no-cache', same: plain.body },
    ];
    for (const c of cases) {
      const br = await page(`${host.origin}${c.path}`, 'gzip, deflate, br', cookie);
      expect(br.status, c.path).toBe(200);
      expect(br.headers['content-encoding'], c.path).toBe('br');
      expect(br.headers['cache-control'], c.path).toBe(c.cache);
      const identity = await page(`${host.origin}${c.path}`, 'gzip', cookie);
      expect(identity.headers['content-encoding'], c.path).toBeUndefined();
      expect(brotliDecompressSync(br.body).equals(identity.body), c.path).toBe(true);
      if (c.same) expect(identity.body.equals(c.same), c.path).toBe(true);
    }
  });
});

describe('quillmar --serve page lifetimes', () => {
  let host: ServeHandle;
  beforeAll(async () => {
    host = await startServe();
  });
  afterAll(async () => host?.stop());

  const holders = (b: Awaited<ReturnType<ServeHandle['connect']>>) => b.invoke('notebook_key_holders', {}) as Promise<unknown[]>;

  it.each([
    ['the old page closes first', true],
    ['the new page connects first', false],
  ])(
    'a reload of the main page wipes its keys: %s',
    async (_name, closeFirst) => {
      const old = await host.connect('/');
      // A notebook keeps its key pin for the run, so each case registers a notebook of its own.
      await old.invoke('create_and_register_notebook_key', { notebookId: `nb-${closeFirst}`, password: 'correct horse' });
      expect(await holders(old)).toHaveLength(1);
      if (closeFirst) old.close();
      const reloaded = await host.connect('/');
      if (!closeFirst) old.close();
      expect(await holders(reloaded)).toEqual([]);
      reloaded.close();
    },
    scaled(30_000),
  );

  it('destroying the main window closes the other windows; a page that merely goes destroys nothing', async () => {
    const main = await host.connect('/');
    await expect(main.invoke('nope', {})).rejects.toBe('Command nope not found');
    const note = new WebSocket(`${host.wsBase}/note-window.html?noteId=n1&token=${host.token}`);
    await new Promise((r) => note.once('open', r));
    const closed = new Promise<number>((r) => note.once('close', (code) => r(code)));
    // A main page that goes away (a reload, a crash) leaves the windows alone.
    main.close();
    const again = await host.connect('/');
    expect(await again.invoke('plugin:app|name', {})).toBe('Quillmar');
    expect(note.readyState).toBe(WebSocket.OPEN);
    void again.invoke('plugin:window|destroy', {}).catch(() => undefined);
    expect(await closed).toBe(1000);
  });
});

describe('the data folder', () => {
  // Runs the program in `mode` with a data folder that does not exist yet, until it is ready.
  const runOnce = async (mode: string) => {
    const root = mkdtempSync(join(tmpdir(), 'quillmar-mode-'));
    const data = join(root, 'new', 'data');
    const child = spawn(QUILLMAR_BINARY, [mode, '--data-dir', data], { env: isolatedEnv(root), stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = new Promise((r) => child.once('exit', r));
    if (mode === '--serve') {
      await new Promise((r) => createInterface({ input: child.stdout! }).once('line', r));
      child.kill('SIGTERM');
    } else {
      child.stdout!.resume();
      child.stdin!.end();
    }
    await exited;
    const mode_ = statSync(data).mode & 0o777;
    rmSync(root, { recursive: true, force: true });
    return mode_;
  };

  it.each(['--headless', '--serve'])('is made private in %s', async (mode) => {
    expect(await runOnce(mode)).toBe(0o700);
  });
});
