// The command client against the real back end, through `quillmar --serve`.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { setBridge } from '../../client/bridge';
import { callCommand, listen } from '../../client/invoke';
import { isOpLogEnabled, getOpLogEntries } from '../../client/oplog';
import { migrationInFlightHas } from '../../client/commandWrappers';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';

const nextEvent = (bridge: { listen: typeof listen }, event: string) =>
  new Promise<unknown>((resolve) => {
    void bridge.listen(event, resolve);
  });
const quiet = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('client through quillmar --serve', () => {
  let host: ServeHandle;
  beforeAll(async () => {
    host = await startServe({ barePages: ['index.html', 'note-window.html'] });
  });
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
  });

  it("rejects an unknown command with the back end's own text", async () => {
    setBridge(await host.connect('/'));
    await expect(callCommand('nope', {})).rejects.toBe('Command nope not found');
    // Wrappers that read a failure as a value do so with the real rejection.
    expect(await migrationInFlightHas('/tmp/x')).toBe(false);
    expect(await migrationInFlightHas('/tmp/x\0y')).toBe(true); // refused: counts as in flight
    expect(await isOpLogEnabled()).toBe(false);
    expect(await getOpLogEntries()).toEqual([]);
  });

  it('answers calls that complete out of order to their own callers', async () => {
    const bridge = await host.connect('/');
    const names = Array.from({ length: 20 }, (_, i) => `missing_${i}`);
    const results = await Promise.allSettled(names.map((n) => bridge.invoke(n, { i: 1 })));
    results.forEach((r, i) => expect(r).toEqual({ status: 'rejected', reason: `Command ${names[i]} not found` }));
  });

  it('delivers events to the listeners of the named window only', async () => {
    const main = await host.connect('/');
    const note = await host.connect('/note-window.html?noteId=n1&notebookId=b1');
    const other = await host.connect('/note-window.html?noteId=n2&notebookId=b1');
    const seen: string[] = [];
    await main.listen('notebook-key-revoked', () => seen.push('main'));
    await other.listen('notebook-key-revoked', () => seen.push('note-n2'));
    const atNote = nextEvent(note, 'notebook-key-revoked');
    await host.emitFromHost('notebook-key-revoked', 'note-n1', { notebookId: 'b1' });
    expect(await atNote).toEqual({ notebookId: 'b1' });
    const toAll = Promise.all([nextEvent(main, 'external-notes-db-changed'), nextEvent(other, 'external-notes-db-changed')]);
    await host.emitFromHost('external-notes-db-changed', '*', { notebookId: 'b2' });
    expect(await toAll).toEqual([{ notebookId: 'b2' }, { notebookId: 'b2' }]);
    await quiet(100);
    expect(seen).toEqual([]);
  });

  it('a released listener hears nothing more', async () => {
    const main = await host.connect('/');
    const heard: unknown[] = [];
    const release = await main.listen('preserve-hold-release', (p) => heard.push(p));
    const next = nextEvent(main, 'preserve-hold-release');
    await host.emitFromHost('preserve-hold-release', 'main', 's1');
    await next;
    release();
    const later = nextEvent(main, 'preserve-hold-release');
    await host.emitFromHost('preserve-hold-release', 'main', 's2');
    await later;
    expect(heard).toEqual(['s1']);
  });

  it('window events from a page reach the window they name', async () => {
    const main = await host.connect('/');
    const note = await host.connect('/note-window.html?noteId=n3');
    const atNote = nextEvent(note, 'note-window-save-request');
    await main.emit('note-window-save-request', { noteId: 'n3' }, 'note-n3');
    expect(await atNote).toEqual({ noteId: 'n3' });
  });

  it('refuses requests and sockets without the token', async () => {
    expect((await fetch(`${host.origin}/`)).status).toBe(403);
    expect((await fetch(`${host.origin}/?token=wrong`)).status).toBe(403);
    const first = await fetch(host.url);
    expect(first.status).toBe(200);
    const cookie = first.headers.get('set-cookie') ?? '';
    expect(cookie).toMatch(/HttpOnly/);
    expect(cookie).toMatch(/SameSite=Strict/);
    const later = await fetch(`${host.origin}/note-window.html`, { headers: { cookie: cookie.split(';')[0] } });
    expect(later.status).toBe(200);
    expect(await later.text()).toContain('<div id="root"></div>');
    expect((await fetch(`${host.origin}/vault/k/res?token=${host.token}`)).status).toBe(404);
    const refused = await new Promise<number>((resolve) => {
      const ws = new WebSocket(`${host.wsBase}/`);
      ws.on('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0));
      ws.on('open', () => resolve(101));
      ws.on('error', () => undefined);
    });
    expect(refused).toBe(403);
    const foreign = await new Promise<number>((resolve) => {
      const ws = new WebSocket(`${host.wsBase}/?token=${host.token}`, { origin: 'http://example.test' });
      ws.on('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0));
      ws.on('open', () => resolve(101));
      ws.on('error', () => undefined);
    });
    expect(foreign).toBe(403);
  });

  it('answers pings and closes on an unmasked or malformed frame', async () => {
    const ws = new WebSocket(`${host.wsBase}/?token=${host.token}`);
    await new Promise((r) => ws.once('open', r));
    const pong = new Promise<string>((r) => ws.once('pong', (d) => r(d.toString())));
    ws.ping('hello');
    expect(await pong).toBe('hello');
    const reply = new Promise<string>((r) => ws.once('message', (d) => r(d.toString())));
    ws.send('not json');
    expect(JSON.parse(await reply)).toEqual({ id: null, err: 'ipc: a message must be an object' });
    const closed = new Promise<number>((r) => ws.once('close', (code) => r(code)));
    ws.send(Buffer.from([1, 2, 3])); // binary frames are not part of the protocol
    expect(await closed).toBe(1003);
  });
});
