// The notebook export and the bare converter in a page of their own, for the benchmark to
// drive in Chromium over the loopback host. Every call the page makes to the host is counted
// by its name, and the time during which no file call is in flight is summed (`takeCalls`
// answers both since the last time and starts again).

import { getBridge, setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { fs } from '../../client/shell';
import { exportNotesTo, gfmConverter } from '../../features/exportNotebook';

let calls: Record<string, number> = {};
let fileCallsInFlight = 0;
let idleSince = performance.now();
let idleMs = 0;
const host = getBridge();
setBridge({
  ...host,
  invoke: (cmd, args) => {
    calls[cmd] = (calls[cmd] ?? 0) + 1;
    if (!cmd.startsWith('plugin:fs|')) return host.invoke(cmd, args);
    if (fileCallsInFlight++ === 0) idleMs += performance.now() - idleSince;
    return host.invoke(cmd, args).finally(() => {
      if (--fileCallsInFlight === 0) idleSince = performance.now();
    });
  },
});
const takeCalls = () => {
  const taken = { calls, idleMs: idleMs + (fileCallsInFlight === 0 ? performance.now() - idleSince : 0) };
  calls = {};
  idleMs = 0;
  idleSince = performance.now();
  return taken;
};

Object.assign(window, { exportBench: { call, fs, exportNotesTo, gfmConverter, takeCalls } });
