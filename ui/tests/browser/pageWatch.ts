// What a served page met on its way, for a test that fails to say: its console's errors and
// warnings, the requests that failed or were refused, its sockets to the host (opened,
// closed, failed), and the commands it sent over them that were never answered. A page that
// never gets as far as its vault shows here which step it waits on.

import { type Page, type WebSocket } from 'playwright-core';

export interface PageWatch {
  /** Forgets what was seen so far, and the sockets opened so far (before a reload, say). */
  clear(): void;
  /** What was seen since the last clear, as lines. */
  report(): string[];
}

const KEPT = 30;

export function watchPage(page: Page): PageWatch {
  const lines: string[] = [];
  // Commands sent and not yet answered, by socket and id.
  const waiting = new Map<WebSocket, Map<number, string>>();
  const note = (line: string) => {
    lines.push(line);
    if (lines.length > KEPT) lines.shift();
  };
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') note(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => note(`page error: ${String(e)}`));
  page.on('requestfailed', (r) => note(`request failed: ${r.method()} ${new URL(r.url()).pathname} (${r.failure()?.errorText ?? '?'})`));
  page.on('response', (r) => {
    if (r.status() >= 400) note(`response ${r.status()}: ${r.request().method()} ${new URL(r.url()).pathname}`);
  });
  page.on('websocket', (ws) => {
    const sent = new Map<number, string>();
    waiting.set(ws, sent);
    note(`socket opened: ${new URL(ws.url()).pathname}`);
    ws.on('framesent', (f) => {
      const m = parsed(f.payload);
      if (typeof m?.id === 'number' && typeof m.cmd === 'string') sent.set(m.id, m.cmd);
    });
    ws.on('framereceived', (f) => {
      const m = parsed(f.payload);
      if (typeof m?.id === 'number') sent.delete(m.id);
    });
    ws.on('socketerror', (e) => note(`socket error: ${e}`));
    ws.on('close', () => note(`socket closed (${sent.size} command(s) unanswered)`));
  });
  return {
    clear() {
      lines.length = 0;
      waiting.clear();
    },
    report() {
      const sockets = [...waiting.entries()].map(([ws, sent], i) => {
        const unanswered = [...sent.entries()].slice(0, KEPT).map(([id, cmd]) => `#${id} ${cmd}`);
        return `socket ${i + 1} (${ws.isClosed() ? 'closed' : 'open'}): unanswered ${unanswered.join(', ') || 'none'}`;
      });
      return [...lines, ...sockets];
    },
  };
}

function parsed(payload: string | Buffer): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(String(payload));
    return v !== null && typeof v === 'object' ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
