// A bridge that records the calls a wrapper makes and answers them from a table, for
// checking the argument objects the interface sends.
import { setBridge, type HostBridge } from '../../client/bridge';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export function recordCalls(answer: (call: Call) => unknown = () => null): Call[] {
  const calls: Call[] = [];
  const bridge: HostBridge = {
    async invoke(cmd, args) {
      const call = { cmd, args };
      calls.push(call);
      const a = answer(call);
      if (a instanceof Error) throw a.message;
      return a;
    },
    async listen() {
      return () => undefined;
    },
    async emit() {},
  };
  setBridge(bridge);
  return calls;
}
