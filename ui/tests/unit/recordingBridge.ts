// A bridge that records the calls a wrapper makes and answers them from a table, for
// checking the argument objects the interface sends.
import { setBridge, type HostBridge } from '../../client/bridge';
import type { StorePorts } from '../../state/store';

/** Store ports that write nowhere, for tests that need a store but not its settings. */
export const quietStorePorts: StorePorts = {
  writeVaultPrefs: async () => undefined,
  writeSettings: async () => undefined,
  emitAll: async () => undefined,
  setWindowTheme: async () => undefined,
  localStorage: null,
};

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export function recordCalls(answer: (call: Call) => unknown = () => null): Call[] {
  return recordWindow(answer).calls;
}

export interface Emitted {
  event: string;
  target: string;
  payload: unknown;
}

/**
 * Like recordCalls, and also keeps the window events the page sends and lets a test deliver
 * events to the page's listeners.
 */
export function recordWindow(answer: (call: Call) => unknown = () => null) {
  const calls: Call[] = [];
  const emitted: Emitted[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const bridge: HostBridge = {
    async invoke(cmd, args) {
      const call = { cmd, args };
      calls.push(call);
      const a = answer(call);
      if (a instanceof Error) throw a.message;
      return a;
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (p: unknown) => handler(p);
      set.add(entry);
      return () => void listeners.get(event)?.delete(entry);
    },
    async emit(event, payload, target) {
      emitted.push({ event, target: target ?? '*', payload });
    },
  };
  setBridge(bridge);
  return {
    calls,
    emitted,
    deliver(event: string, payload: unknown = null) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listening: (event: string) => (listeners.get(event)?.size ?? 0) > 0,
  };
}
