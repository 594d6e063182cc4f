// A clock for the interface's own waits that moves only when a test advances it; the real
// back end and the socket keep real time.

import type { SessionClock } from '../client/sessions';
import { scaled } from './timeouts';

export interface ManualClock extends SessionClock {
  /** Moves time on by `ms`, firing due timers in order, letting real I/O settle between. */
  advance(ms: number): Promise<void>;
  pending(): number;
}

/** Lets promises and socket replies of the real back end run for a moment of real time. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 5));
}

/**
 * Settles until `done` holds or the deadline (scaled, ./timeouts) has passed: the back end
 * answers within milliseconds on an idle machine and far later under load. `wrap` runs each
 * step (React's `act`, for a test that renders).
 */
export async function settleUntil(
  done: () => boolean | Promise<boolean>,
  options: { wrap?: (step: () => Promise<void>) => PromiseLike<unknown>; ms?: number } = {},
): Promise<void> {
  const end = Date.now() + scaled(options.ms ?? 20_000);
  const step = options.wrap ?? ((run: () => Promise<void>) => run());
  while (!(await done()) && Date.now() < end) await step(() => settle(1));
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
        for (const t of timers)
          if (t[1].at <= end && (next === null || t[1].at < next[1].at || (t[1].at === next[1].at && t[0] < next[0]))) next = t;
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
