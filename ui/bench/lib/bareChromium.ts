// Debian's Chromium driven over a bare DevTools connection that enables no domain except
// Page and Runtime. Playwright follows every page's network traffic, WebSocket frames
// included, so each large reply is copied into the DevTools protocol and keeps the
// browser's main thread busy for a few hundred milliseconds before the page's next frame:
// a cost no user's browser has. Benchmarks that wait for a painted frame after a large
// reply use this instead.

import { spawn } from 'node:child_process';
import WebSocket from 'ws';
import { CHROMIUM } from '../../tests/browser/chromium';

export interface BarePage {
  /** Evaluates an expression in the page, awaiting a promise; answers its value. */
  evaluate<T>(expression: string): Promise<T>;
  navigate(url: string): Promise<void>;
  /** One DevTools command (a profiler's, say); answers its result. */
  send(method: string, params?: object): Promise<unknown>;
  close(): Promise<void>;
}

export interface BareBrowser {
  newPage(): Promise<BarePage>;
  close(): Promise<void>;
}

export async function launchBareChromium(profile: string): Promise<BareBrowser> {
  const args = [
    '--headless=new',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${profile}`,
    '--remote-debugging-port=0',
    'about:blank',
  ];
  const chrome = spawn(CHROMIUM, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const port = await new Promise<number>((resolve, reject) => {
    let text = '';
    chrome.stderr.on('data', (d: Buffer) => {
      text += d.toString();
      const m = /DevTools listening on ws:\/\/[^:]+:(\d+)\//.exec(text);
      if (m) resolve(Number(m[1]));
    });
    chrome.once('exit', (code) => reject(new Error(`chromium exited (${code}): ${text}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    async newPage() {
      const target = (await (await fetch(`${base}/json/new?about:blank`, { method: 'PUT' })).json()) as {
        id: string;
        webSocketDebuggerUrl: string;
      };
      const socket = new WebSocket(target.webSocketDebuggerUrl);
      await new Promise((resolve, reject) => {
        socket.once('open', resolve);
        socket.once('error', reject);
      });
      let seq = 0;
      const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
      socket.on('message', (data) => {
        const msg = JSON.parse(String(data)) as { id?: number; result?: unknown; error?: { message: string } };
        const waiter = msg.id === undefined ? undefined : pending.get(msg.id);
        if (!waiter) return;
        pending.delete(msg.id!);
        if (msg.error) waiter.reject(new Error(msg.error.message));
        else waiter.resolve(msg.result);
      });
      const send = (method: string, params: object) =>
        new Promise<unknown>((resolve, reject) => {
          const id = ++seq;
          pending.set(id, { resolve, reject });
          socket.send(JSON.stringify({ id, method, params }));
        });
      return {
        async evaluate<T>(expression: string) {
          const r = (await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true })) as {
            result: { value: T };
            exceptionDetails?: { text: string; exception?: { description?: string } };
          };
          if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
          return r.result.value;
        },
        async navigate(url: string) {
          await send('Page.navigate', { url });
        },
        send: (method: string, params: object = {}) => send(method, params),
        async close() {
          socket.close();
          await fetch(`${base}/json/close/${target.id}`);
        },
      };
    },
    async close() {
      const exited = new Promise((resolve) => chrome.once('exit', resolve));
      chrome.kill();
      await exited;
    },
  };
}
