// One queue of asynchronous window calls: each step starts only after the one before it
// settled, so that a later request never overtakes an earlier one.

export type Chain = <T>(step: () => Promise<T>) => Promise<T>;

export function createChain(): Chain {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(step: () => Promise<T>): Promise<T> => {
    const run = tail.then(step);
    tail = run.catch(() => undefined);
    return run;
  };
}

/** Resolves with `fallback` once `ms` have passed, unless `work` settles first. */
export function raceTimeout<T, F>(work: Promise<T>, ms: number, fallback: F): Promise<T | F> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<F>((resolve) => {
    timer = setTimeout(() => resolve(fallback), ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

/** One chain per key: steps of one key run in order, steps of different keys independently. */
export function createKeyedChain(): <T>(key: string, step: () => Promise<T>) => Promise<T> {
  const chains = new Map<string, Chain>();
  return (key, step) => {
    let chain = chains.get(key);
    if (!chain) chains.set(key, (chain = createChain()));
    return chain(step);
  };
}

/**
 * Runs of one key at most one at a time, none missed: a request while the key's run is under
 * way asks for one more run after it (requests meanwhile share that one), and resolves when
 * the runs asked for so far have ended. For reloads after news: news that came during a read
 * may be newer than what the read found.
 */
export function createCoalescedRuns(): (key: string, run: () => Promise<unknown>) => Promise<void> {
  const running = new Map<string, { again: boolean; done: Promise<void> }>();
  return (key, run) => {
    const now = running.get(key);
    if (now) {
      now.again = true;
      return now.done;
    }
    const entry = { again: true, done: Promise.resolve() };
    entry.done = (async () => {
      try {
        while (entry.again) {
          entry.again = false;
          await run();
        }
      } finally {
        running.delete(key);
      }
    })();
    running.set(key, entry);
    return entry.done;
  };
}
