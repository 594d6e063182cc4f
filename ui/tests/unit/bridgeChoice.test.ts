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

  it('still refuses outside any page', () => {
    expect(() => getBridge()).toThrow('no host bridge');
  });
});
