// The one link between a page and whichever host runs it.
//
// Desktop: the shell injects `window.__QUILLMAR__` before any script runs, with
//   invoke(cmd, args) -> Promise (rejected with the back end's error string),
//   listen(event, handler) -> release function (or a promise of one); the handler gets the
//   payload alone, as on the loopback host.
// Window events from a page go through the shell's event service ("plugin:event|emit",
// "plugin:event|emit_to") on the desktop.
// Tests and the loopback host (`quillmar --serve`): a WebSocket carrying
//   {id, cmd, args} -> {id, ok} | {id, err}, events {event, payload}, and {emit, target, payload}.
// The window's label is never sent: the host knows it from the page the connection came from.

export type EventHandler = (payload: unknown) => void;
export type Release = () => void;

export interface HostBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Release>;
  emit(event: string, payload: unknown, target?: string): Promise<void>;
}

export interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Release | Promise<Release>;
}

declare global {
  interface Window {
    __QUILLMAR__?: NativeBridge;
  }
}

/** The smallest WebSocket surface the serve bridge needs (the browser's or the `ws` package's). */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}
export type SocketFactory = (url: string) => SocketLike;

export function nativeBridge(native: NativeBridge): HostBridge {
  return {
    invoke: (cmd, args) => native.invoke(cmd, args),
    listen: async (event, handler) => await native.listen(event, handler),
    emit: async (event, payload, target) => {
      const to = target ?? '*';
      if (to === '*') await native.invoke('plugin:event|emit', { event, payload: payload ?? null });
      else await native.invoke('plugin:event|emit_to', { target: to, event, payload: payload ?? null });
    },
  };
}

/** The text of whatever a rejected call carried: the host's error string stays as it is. */
function asRejection(err: unknown): unknown {
  return typeof err === 'string' ? err : err === undefined || err === null ? 'unknown error' : err;
}

/**
 * A bridge over one WebSocket to the loopback host. `url` is the socket address followed by
 * the page's own path and query (the host derives the window label from them).
 */
export function serveBridge(url: string, connect: SocketFactory): HostBridge & { close(): void; ready: Promise<void> } {
  const socket = connect(url);
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<EventHandler>>();
  const outbox: string[] = [];
  let nextId = 1;
  let closed: string | null = null;
  let markReady!: () => void;
  let markFailed!: (e: unknown) => void;
  const ready = new Promise<void>((resolve, reject) => {
    markReady = resolve;
    markFailed = reject;
  });
  ready.catch(() => undefined);

  const fail = (reason: string) => {
    if (closed) return;
    closed = reason;
    markFailed(reason);
    for (const p of pending.values()) p.reject(reason);
    pending.clear();
  };
  socket.onopen = () => {
    markReady();
    for (const text of outbox.splice(0)) socket.send(text);
  };
  socket.onclose = () => fail('host connection closed');
  socket.onerror = () => fail('host connection failed');
  socket.onmessage = (ev) => {
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(String(ev.data)) as Record<string, unknown>;
    } catch {
      console.error('[serveBridge] unreadable message from host');
      return;
    }
    if (typeof msg.event === 'string') {
      for (const handler of [...(listeners.get(msg.event) ?? [])]) {
        try {
          handler(msg.payload);
        } catch (e) {
          console.error('[serveBridge] listener failed:', e);
        }
      }
      return;
    }
    if (typeof msg.id !== 'number') {
      if (msg.err !== undefined) console.error('[serveBridge] host refused a message:', msg.err);
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if ('err' in msg) p.reject(asRejection(msg.err));
    else p.resolve(msg.ok);
  };
  const send = (text: string) => {
    if (socket.readyState === 1) socket.send(text);
    else outbox.push(text);
  };
  return {
    ready,
    invoke(cmd, args) {
      if (closed) return Promise.reject(closed);
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        send(JSON.stringify({ id, cmd, args }));
      });
    },
    async listen(event, handler) {
      if (closed) throw closed;
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      // A wrapper per subscription, so that one handler listening twice releases separately.
      const entry: EventHandler = (p) => handler(p);
      set.add(entry);
      return () => {
        listeners.get(event)?.delete(entry);
      };
    },
    async emit(event, payload, target) {
      if (closed) throw closed;
      send(JSON.stringify({ emit: event, target: target ?? '*', payload: payload ?? null }));
    },
    close() {
      fail('host connection closed');
      socket.close();
    },
  };
}

let current: HostBridge | null = null;

/** The page's bridge: the desktop shell's when present, else the loopback host's. */
export function getBridge(): HostBridge {
  if (current) return current;
  if (typeof window !== 'undefined' && window.__QUILLMAR__) {
    current = nativeBridge(window.__QUILLMAR__);
    return current;
  }
  if (typeof window !== 'undefined') {
    current = typeof WebSocket !== 'undefined' ? lazyBrowserServeBridge() : substituteBridge('no WebSocket in this page');
    return current;
  }
  throw new Error('no host bridge: set one with setBridge()');
}

/**
 * For a page opened in an ordinary browser while developing: neither the desktop shell nor
 * the loopback host is there, so every call answers null and events go nowhere.
 */
export function substituteBridge(reason: string): HostBridge {
  console.warn(`[bridge] no host (${reason}): commands answer null`);
  return {
    invoke: async () => null,
    listen: async () => () => undefined,
    emit: async () => undefined,
  };
}

/** Replaces the bridge (tests, and hosts that connect themselves). */
export function setBridge(bridge: HostBridge | null): void {
  current = bridge;
}

/** Waits between asks for the socket's address while the host does not answer (ms). */
const ADDRESS_RETRY_FIRST = 50;
const ADDRESS_RETRY_MOST = 1_000;
/** How long a page goes on asking before its calls fail (ms). */
const ADDRESS_GIVE_UP = 30_000;

/** A bridge whose every call fails with `reason`: the host is there but cannot be reached. */
function unreachableBridge(reason: string): HostBridge {
  console.error(`[bridge] the host cannot be reached: ${reason}`);
  return {
    invoke: async () => Promise.reject(reason),
    listen: async () => Promise.reject(reason),
    emit: async () => Promise.reject(reason),
  };
}

type SocketAddress = { ws: string } | { noHost: string } | { unreachable: string };

// What the page's origin says of its socket. Only an answer that shows no loopback host
// there (a page of a development server) means the substitute; a request that fails on the
// way, or an answer refused or broken by the host, is asked again until the deadline, and
// then the calls fail, so that no call of a served page ever answers null for the host.
async function askSocketAddress(): Promise<SocketAddress> {
  const until = Date.now() + ADDRESS_GIVE_UP;
  let wait = ADDRESS_RETRY_FIRST;
  for (;;) {
    let problem: string;
    try {
      const res = await fetch('/__serve/ws', { credentials: 'same-origin' });
      if (res.status === 404) return { noHost: 'no socket address here (404)' };
      if (res.ok) {
        let body: unknown;
        try {
          body = await res.json();
        } catch {
          return { noHost: 'the answer is no socket address' };
        }
        const ws = (body as { ws?: unknown } | null)?.ws;
        return typeof ws === 'string' ? { ws } : { noHost: 'no socket address' };
      }
      problem = `host refused the socket address (${res.status})`;
      // A refusal that will not change: asking again cannot help.
      if (res.status < 500) return { unreachable: problem };
    } catch (err) {
      problem = `the request for the socket address failed: ${String(err)}`;
    }
    if (Date.now() + wait > until) return { unreachable: problem };
    await new Promise((resolve) => setTimeout(resolve, wait));
    wait = Math.min(wait * 2, ADDRESS_RETRY_MOST);
  }
}

// In a browser page served by the loopback host: ask it where its socket is, then connect
// with the page's own path and query so that the host can tell which window this is.
function lazyBrowserServeBridge(): HostBridge {
  const connected: Promise<HostBridge> = (async () => {
    const address = await askSocketAddress();
    if ('noHost' in address) {
      current = substituteBridge(address.noHost);
      return current;
    }
    if ('unreachable' in address) {
      current = unreachableBridge(address.unreachable);
      return current;
    }
    const bridge = serveBridge(
      address.ws + window.location.pathname + window.location.search,
      (u) => new WebSocket(u) as unknown as SocketLike,
    );
    await bridge.ready;
    return bridge;
  })();
  return {
    invoke: async (cmd, args) => (await connected).invoke(cmd, args),
    listen: async (event, handler) => (await connected).listen(event, handler),
    emit: async (event, payload, target) => (await connected).emit(event, payload, target),
  };
}
