// A clock for the interface's own waits that moves only when a test advances it; the real
// back end and the socket keep real time.

import type { SessionClock } from '../client/sessions';

export interface ManualClock extends SessionClock {
  /** Moves time on by `ms`, firing due timers in order, letting real I/O settle between. */
  advance(ms: number): Promise<void>;
  pending(): number;
}

/** Lets promises and socket replies of the real back end run for a moment of real time. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 5));
}

export function manualClock(start = 1_000_000): ManualClock {
  let now = start;
  let seq = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  return {
    now: () => now,
    setTimeout(fn, ms) {
      const id = ++seq;
      timers.set(id, { at: now + Math.max(0, ms), fn });
      return id;
    },
    clearTimeout(handle) {
      timers.delete(handle as number);
    },
    pending: () => timers.size,
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        let next: [number, { at: number; fn: () => void }] | null = null;
        for (const t of timers) if (t[1].at <= end && (next === null || t[1].at < next[1].at || (t[1].at === next[1].at && t[0] < next[0]))) next = t;
        if (!next) break;
        timers.delete(next[0]);
        now = next[1].at;
        next[1].fn();
        await settle();
      }
      now = end;
      await settle();
    },
  };
}
