// Which bridge a page gets: the desktop's when injected, else the loopback host's socket,
// and the substitute that answers null only when neither is there.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { getBridge, setBridge } from '../../client/bridge';

const g = globalThis as Record<string, unknown>;

afterEach(() => {
  setBridge(null);
  delete g.window;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('bridge choice', () => {
  it('uses the injected desktop bridge first', async () => {
    g.window = { __QUILLMAR__: { invoke: async (cmd: string) => `desktop ${cmd}`, listen: () => () => undefined } };
    expect(await getBridge().invoke('x', {})).toBe('desktop x');
  });

  it("asks the page's host for its socket, and falls back to null answers where no host serves the page", async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const asked: string[] = [];
    g.window = { location: { pathname: '/', search: '' } };
    vi.stubGlobal('WebSocket', class {});
    vi.stubGlobal('fetch', async (url: string) => {
      asked.push(url);
      return { ok: false, status: 404, json: async () => ({}) };
    });
    expect(await getBridge().invoke('set_window_theme', { theme: 'light' })).toBeNull();
    expect(asked).toEqual(['/__serve/ws']);
    expect(await getBridge().invoke('anything', {})).toBeNull();
    expect(asked).toHaveLength(1);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  // A socket that opens at once and answers each call with its command's name.
  class AnsweringSocket {
    readyState = 0;
    onopen: ((ev: unknown) => void) | null = null;
    onmessage: ((ev: { data: unknown }) => void) | null = null;
    onclose: ((ev: unknown) => void) | null = null;
    onerror: ((ev: unknown) => void) | null = null;
    constructor(readonly url: string) {
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.({});
      }, 0);
    }
    send(text: string) {
      const { id, cmd } = JSON.parse(text) as { id: number; cmd: string };
      setTimeout(() => this.onmessage?.({ data: JSON.stringify({ id, ok: `served ${cmd}` }) }), 0);
    }
    close() {}
  }

  it.each([
    ['a request that fails on the way, then an answer', ['network', 'ok'], 'served x'],
    ['an answer the host could not give, then an answer', [503, 'ok'], 'served x'],
    ['a refusal by the host', [403], 'host refused the socket address (403)'],
  ] as const)('a served page meeting %s: its calls never answer null', async (_, answers, outcome) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    g.window = { location: { pathname: '/note', search: '?id=1' } };
    vi.stubGlobal('WebSocket', AnsweringSocket);
    let asked = 0;
    vi.stubGlobal('fetch', async () => {
      const answer = answers[Math.min(asked++, answers.length - 1)];
      if (answer === 'network') throw new TypeError('Failed to fetch');
      if (answer === 'ok') return { ok: true, status: 200, json: async () => ({ ws: 'ws://127.0.0.1:1' }) };
      return { ok: false, status: answer, json: async () => ({}) };
    });
    const got = await getBridge()
      .invoke('x', {})
      .catch((e: unknown) => e);
    expect(got).toBe(outcome);
    expect(asked).toBe(answers.length);
  });

  it('fails its calls once the host has not answered for the whole wait', async () => {
    vi.useFakeTimers();
    try {
      vi.spyOn(console, 'error').mockImplementation(() => undefined);
      g.window = { location: { pathname: '/', search: '' } };
      vi.stubGlobal('WebSocket', AnsweringSocket);
      let asked = 0;
      vi.stubGlobal('fetch', async () => {
        asked++;
        throw new TypeError('Failed to fetch');
      });
      const got = getBridge()
        .invoke('x', {})
        .catch((e: unknown) => e);
      await vi.runAllTimersAsync();
      expect(String(await got)).toContain('the request for the socket address failed');
      expect(asked).toBeGreaterThan(5);
    } finally {
      vi.useRealTimers();
    }
  });

  it('still refuses outside any page', () => {
    expect(() => getBridge()).toThrow('no host bridge');
  });
});
